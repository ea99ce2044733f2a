/*
 * Follows a media file from its path to the token under which the interface reaches it.
 * build_direct_file_record checks the path and its extension, resolves links and asks ffprobe for
 * video facts, whose absence does not spoil the record. DirectFileTokens then maps one live token
 * to a path, and the commands join both steps for the startup file and the picker. Most probes
 * here are shell scripts or missing programs, but one test needs real ffmpeg and ffprobe
 * installed.
 */
#include "commands/direct_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "call_command.hpp"
#include "direct_file/probe.hpp"
#include "direct_file/record.hpp"
#include "direct_file/tokens.hpp"
#include "fake_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::direct_file {
namespace {

using nlohmann::json;
using shell_logic::testing::answer_error;
using shell_logic::testing::answer_value;
using shell_logic::testing::call_command;
using shell_logic::testing::FakeHandle;
using mirrowdale::testing::TempDir;
namespace fs = std::filesystem;

using mirrowdale::testing::write_file;

// A stand-in ffprobe: a shell script with the given body.
fs::path fake_ffprobe(const TempDir& dir, const std::string& body) {
    // The script's name is fixed, so a second call for the same folder replaces the first script.
    // A test that needs two behaviours must run the first before it writes the second.
    auto path = dir / "ffprobe";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

ProbeOptions with_program(const fs::path& program, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ProbeOptions{program.string(), timeout};
}

TEST(DirectFileRecord, IdIsTheSipHashOfThePathBytesWithoutSlashes) {
    // A pinned number catches a change of the hash between builds, which comparing two calls
    // within one run cannot show.
    EXPECT_EQ(direct_file_id("/home/user/clip.mp4"), -1043256325);
    EXPECT_EQ(direct_file_id("/home/user/clip.mp4"), direct_file_id("/home/user/clip.mp4"));
    // The slashes do not count; the bytes between them do.
    EXPECT_EQ(direct_file_id("/a/bc"), direct_file_id("/ab/c"));
    EXPECT_NE(direct_file_id("/a/bc"), direct_file_id("/a/bd"));
}

TEST(DirectFileRecord, ChecksThePathAndItsExtension) {
    TempDir dir;
    // The folder carries a supported extension, so it has to be the file type check that refuses
    // it.
    fs::create_directory(dir / "folder.mp4");
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    // Extensions match without regard to case. ".mp4" counts as a name without an extension, while
    // "movie." has an empty one and ends the message after the colon. "ext.p\xffg" is invalid as a
    // name too, yet gets the extension error, so the extension is checked before the name.
    const std::vector<Case> cases = {
        {"clip.MP4", ""},
        {"photo.Jpeg", ""},
        {".mp4", "selected file has no supported media extension"},
        {"noext", "selected file has no supported media extension"},
        {"movie.", "unsupported media extension: "},
        {"notes.txt", "unsupported media extension: txt"},
        {"bad\xff.png", "selected media filename is not valid UTF-8"},
        {"ext.p\xffg", "selected file has no supported media extension"},
    };
    // With no ffprobe to run, accepted videos such as clip.MP4 also show that a failed probe does
    // not refuse the file.
    auto no_probe = with_program(dir / "missing-ffprobe");
    for (const auto& c : cases) {
        // The files are really created, so the outcome depends on the name and not on a missing
        // file.
        write_file(dir / c.name, "x");
        auto record = build_direct_file_record(dir / c.name, no_probe);
        if (c.error.empty()) {
            ASSERT_TRUE(record) << c.name << ": " << record.error();
            EXPECT_EQ(record->filename, c.name);
            EXPECT_EQ(record->original_filename, c.name);
        } else {
            ASSERT_FALSE(record) << c.name;
            EXPECT_EQ(record.error(), c.error) << c.name;
        }
    }
    auto folder = build_direct_file_record(dir / "folder.mp4", no_probe);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "selected media path is not a regular file");
    auto missing = build_direct_file_record(dir / "gone.mp4", no_probe);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open media file: No such file or directory");
}

TEST(DirectFileRecord, ALinkNamesItsTargetAndAnUnreadableVideoStillYieldsARecord) {
    TempDir dir;
    write_file(dir / "real.mkv", "not a video");
    // The link and its target have different names and extensions, so the record shows which of
    // the two it was built from.
    fs::create_symlink(dir / "real.mkv", dir / "link.mp4");
    auto record = build_direct_file_record(dir / "link.mp4", with_program(dir / "missing-ffprobe"));
    ASSERT_TRUE(record) << record.error();
    // The temporary folder may itself lie behind a link, so the expected path is resolved as well.
    // The id is taken from this resolved path.
    auto canonical = fs::canonical(dir / "real.mkv").string();
    EXPECT_EQ(record->file_path, canonical);
    EXPECT_EQ(record->filename, "real.mkv");
    EXPECT_EQ(record->id, direct_file_id(canonical));
    EXPECT_FALSE(record->video_fps);
    EXPECT_FALSE(record->video_width);
    // The whole text is compared, which fixes the order of the members and keeps unknown video
    // facts as null in place of leaving them out.
    EXPECT_EQ(*direct_file_json(*record),
              fmt::format("{{\"id\":{},\"filename\":\"real.mkv\",\"original_filename\":\"real.mkv\",\"file_path\":\"{}\","
                          "\"url\":\"\",\"direct_file_token\":\"\",\"direct_file\":true,\"svp\":false,\"muted\":false,"
                          "\"video_fps\":null,\"video_width\":null,\"video_height\":null}}",
                          record->id, canonical));
}

TEST(DirectFileRecord, ProbesARealVideoAndNeverAnImage) {
    TempDir dir;
    auto clip = dir / "clip.mp4";
    // Makes one second of a 64x48 test picture at 25 frames per second, the three facts the probe
    // has to report. Quotes keep the path whole in the shell.
    auto cmd = fmt::format("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -t 1 -pix_fmt yuv420p -y '{}'",
                           clip.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Passes no options, so the default ffprobe program runs here.
    auto record = build_direct_file_record(clip);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(record->video_fps);
    EXPECT_EQ(*record->video_fps, 25.0);
    EXPECT_EQ(record->video_width, 64u);
    EXPECT_EQ(record->video_height, 48u);
    auto text = *direct_file_json(*record);
    // A whole rate keeps its decimal, 25.0, while width and height are written as integers.
    EXPECT_NE(text.find("\"video_fps\":25.0,\"video_width\":64,\"video_height\":48}"), std::string::npos) << text;

    // An image is never handed to ffprobe: this one would fail the test if it ran.
    auto marker = dir / "probed";
    // The script leaves the marker file as soon as it is started, whatever the caller does with
    // its failure.
    auto tattler = fake_ffprobe(dir, fmt::format("touch '{}'; exit 1", marker.string()));
    write_file(dir / "still.png", "png");
    ASSERT_TRUE(build_direct_file_record(dir / "still.png", with_program(tattler)));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(VideoProbe, FrameRates) {
    struct Case {
        std::string text;
        std::optional<double> rate;
    };
    // A fraction is divided out: 30000/1001 gives 29.97002997002997. A plain number is taken as
    // well. A zero or negative denominator, a word or a leading space gives no rate, and so no
    // division by zero.
    for (const auto& c : std::vector<Case>{{"30000/1001", 29.97002997002997},
                                           {"25/1", 25.0},
                                           {"25", 25.0},
                                           {"23.976", 23.976},
                                           {"0/0", std::nullopt},
                                           {"1/-1", std::nullopt},
                                           {"a/1", std::nullopt},
                                           {" 25", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(parse_frame_rate(c.text), c.rate) << c.text;
    }
}

TEST(VideoProbe, ReadsTheFirstStreamOfTheAnswer) {
    // Wraps one stream in a full answer and returns its rate. It uses EXPECT because ASSERT
    // returns without a value, which a lambda with a result cannot do.
    auto rate = [](const std::string& stream) {
        auto info = parse_probe_output("{\"streams\":[" + stream + "]}");
        EXPECT_TRUE(info) << stream;
        return info ? info->frame_rate : std::nullopt;
    };
    EXPECT_EQ(rate(R"({"width":1,"height":2,"r_frame_rate":"30000/1001"})"), 29.97002997002997);
    // A present r_frame_rate that says nothing is not replaced by avg_frame_rate.
    EXPECT_EQ(rate(R"({"width":1,"height":2,"r_frame_rate":"0/0","avg_frame_rate":"25/1"})"), std::nullopt);
    // The average rate is used only when r_frame_rate is absent.
    EXPECT_EQ(rate(R"({"width":1,"height":2,"avg_frame_rate":"25/1"})"), 25.0);

    struct Case {
        std::string output, error;
    };
    // A negative width counts as missing, and so does a stream that is not an object. The stream 7
    // lacks both sizes and is reported for its width, so width is checked before height.
    for (const auto& c : std::vector<Case>{{R"({"streams":[]})", "No video stream found"},
                                           {R"({})", "No video stream found"},
                                           {R"({"streams":[{"height":2}]})", "Missing width in ffprobe output"},
                                           {R"({"streams":[{"width":-1,"height":2}]})", "Missing width in ffprobe output"},
                                           {R"({"streams":[7]})", "Missing width in ffprobe output"},
                                           {R"({"streams":[{"width":1}]})", "Missing height in ffprobe output"}}) {
        auto info = parse_probe_output(c.output);
        ASSERT_FALSE(info) << c.output;
        EXPECT_EQ(info.error(), c.error);
    }
    auto garbage = parse_probe_output("not json");
    ASSERT_FALSE(garbage);
    // Only the prefix is compared, since the rest describes the parse failure in detail.
    EXPECT_TRUE(garbage.error().starts_with("Failed to parse ffprobe output: ")) << garbage.error();
}

TEST(VideoProbe, ErrorsOfTheProgram) {
    TempDir dir;
    write_file(dir / "clip.mp4", "x");
    // The message goes to standard error with spaces around it; the expected text shows that they
    // are trimmed off.
    auto failing = fake_ffprobe(dir, "echo '  clip.mp4: Invalid data  ' >&2; exit 1");
    auto failed = probe_video_stream(dir / "clip.mp4", with_program(failing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffprobe error: clip.mp4: Invalid data");

    // A program that cannot be started is told apart from one that ran and failed: the prefix
    // differs.
    auto missing = probe_video_stream(dir / "clip.mp4", with_program(dir / "nowhere" / "ffprobe"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to run ffprobe: ")) << missing.error();

    auto arguments = dir / "args";
    // Replaces the failing script, which has already run. The doubled braces are fmt's way of
    // writing single ones. The answer has sizes but no rate, so the frame rate must stay empty
    // while the probe succeeds.
    auto recording = fake_ffprobe(dir, fmt::format("echo \"$@\" > '{}'; echo '{{\"streams\":[{{\"width\":8,\"height\":6}}]}}'",
                                                   arguments.string()));
    auto info = probe_video_stream(dir / "clip.mp4", with_program(recording));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, 8u);
    EXPECT_FALSE(info->frame_rate);
    std::ifstream in(arguments);
    std::string line;
    std::getline(in, line);
    // The order is part of the check: the options come first and the media path last. echo joins
    // the arguments with single spaces.
    EXPECT_EQ(line, "-v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate,avg_frame_rate -of json " +
                        (dir / "clip.mp4").string());
}

TEST(VideoProbe, AProbeThatHangsIsCutAndTheRecordKeepsNullFacts) {
    TempDir dir;
    write_file(dir / "clip.webm", "x");
    // exec puts sleep in the place of the shell, so ending the started process ends the sleep
    // itself. Without it a child could live on for 30 seconds and hold the output open.
    auto hanging = fake_ffprobe(dir, "exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    auto record = build_direct_file_record(dir / "clip.webm", with_program(hanging, std::chrono::milliseconds(200)));
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(record->video_width);
    // The bound lies far above the 200 ms limit, to allow for a slow machine, and far below the 30
    // seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(DirectFileTokens, ARegistrationRevokesEveryEarlierToken) {
    DirectFileTokens tokens;
    auto first = tokens.register_path("/a.mp4");
    EXPECT_EQ(tokens.path_of(first), "/a.mp4");
    // One token is live at a time: registering /b.mp4 makes the first token unknown, although
    // nobody released it.
    auto second = tokens.register_path("/b.mp4");
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 36u);
    EXPECT_FALSE(tokens.path_of(first));
    EXPECT_EQ(tokens.path_of(second), "/b.mp4");
    // Releasing an unknown token, or the same one twice, does nothing, so a caller need not keep
    // track of what is still live.
    tokens.release("never-registered");
    tokens.release(second);
    tokens.release(second);
    EXPECT_FALSE(tokens.path_of(second));
}

class DirectFileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        register_direct_file_commands(handle_.commands(), {with_program(dir_ / "missing-ffprobe")});
        // The commands get a copy of state_ that shares its inner state, so a test can look up in
        // state_->direct_files the tokens they register. No startup file is managed here; a test
        // that needs one adds it.
        handle_.states().manage(std::make_shared<state::AppState>(state_));
    }
    TempDir dir_;
    FakeHandle handle_;
    state::AppState state_{std::make_shared<state::AppStateInner>()};
};

TEST_F(DirectFileCommands, TheStartupFileIsTakenOnceAndRegisteredThen) {
    write_file(dir_ / "movie.mkv", "x");
    testing::LogCapture logs;
    shell_logic::LaunchArgs args{true, true, (dir_ / "movie.mkv").string()};
    // Capturing builds the record but hands out no token yet. Registration waits until the
    // interface takes the file.
    handle_.states().manage(capture_startup_media(args, with_program(dir_ / "missing-ffprobe")));
    EXPECT_EQ(logs.count("[DirectFile] captured startup video movie.mkv"), 1u);

    auto first = answer_value(call_command(handle_, "take_startup_media_file"));
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_TRUE(first["svp"].get<bool>());
    EXPECT_TRUE(first["muted"].get<bool>());
    auto token = first["direct_file_token"].get<std::string>();
    EXPECT_EQ(first["url"], "/api/direct-files/" + token);
    // The token leads to the resolved path, and the url is the same token behind
    // /api/direct-files/.
    EXPECT_EQ(state_->direct_files->path_of(token), fs::canonical(dir_ / "movie.mkv").string());
    EXPECT_EQ(logs.count("[DirectFile] opening startup media movie.mkv"), 1u);
    // The first call emptied the slot, so a second one gets null and not the same file again.
    EXPECT_TRUE(answer_value(call_command(handle_, "take_startup_media_file")).is_null());

    EXPECT_TRUE(answer_value(call_command(handle_, "release_direct_media_file", json{{"token", token}})).is_null());
    EXPECT_FALSE(state_->direct_files->path_of(token));
    EXPECT_TRUE(answer_value(call_command(handle_, "release_direct_media_file", json{{"token", token}})).is_null());
}

TEST_F(DirectFileCommands, AnUnusableStartupArgumentLeavesTheSlotEmpty) {
    testing::LogCapture logs;
    shell_logic::LaunchArgs args{true, false, (dir_ / "missing.mp4").string()};
    auto slot = capture_startup_media(args);
    // The slot object is still returned, so it can be managed as usual; it just holds no record.
    EXPECT_FALSE(slot->record);
    EXPECT_EQ(logs.count("[DirectFile]"), 0u);
}

TEST_F(DirectFileCommands, StatesAreLookedUpUnderTheirFieldNames) {
    // No StartupMediaFile is managed here.
    EXPECT_EQ(answer_error(call_command(handle_, "take_startup_media_file")),
              "state not managed for field `state` on command `take_startup_media_file`. You must call `.manage()` "
              "before using this command");
    // A missing argument is refused with the name of its key before any token is touched.
    EXPECT_EQ(answer_error(call_command(handle_, "release_direct_media_file", json::object())),
              "invalid args `token` for command `release_direct_media_file`: command release_direct_media_file missing "
              "required key token");
}

TEST_F(DirectFileCommands, ThePickerRegistersTheChosenFileAndRevokesTheLastOne) {
    // Nothing has been picked in the fake handle yet, which acts as a cancelled dialog: the answer
    // is null and not an error.
    EXPECT_TRUE(answer_value(call_command(handle_, "pick_direct_media_file")).is_null());  // cancelled
    ASSERT_TRUE(handle_.dialog);
    ASSERT_EQ(handle_.dialog->filters.size(), 1u);
    EXPECT_EQ(handle_.dialog->filters[0].first, "Media files");
    EXPECT_EQ(handle_.dialog->filters[0].second.size(), 23u);
    // File patterns distinguish case, so each letter is given in both forms: this one matches
    // clip.3gp as well as clip.3GP.
    EXPECT_EQ(handle_.dialog->filters[0].second.front(), "*.3[gG][pP]");

    write_file(dir_ / "a.png", "a");
    write_file(dir_ / "b.gif", "b");
    handle_.picked = {(dir_ / "a.png").string()};
    auto a = answer_value(call_command(handle_, "pick_direct_media_file"));
    handle_.picked = {(dir_ / "b.gif").string()};
    auto b = answer_value(call_command(handle_, "pick_direct_media_file"));
    // Picking b.gif registered a new token and thereby revoked the one for a.png.
    EXPECT_FALSE(state_->direct_files->path_of(a["direct_file_token"].get<std::string>()));
    EXPECT_TRUE(state_->direct_files->path_of(b["direct_file_token"].get<std::string>()));
    // A picked file does not carry the svp flag, which the startup file takes from the launch
    // arguments.
    EXPECT_FALSE(b["svp"].get<bool>());

    // The dialog's filter is no guarantee: the chosen path still goes through the extension check,
    // and its error becomes the answer.
    handle_.picked = {(dir_ / "notes.txt").string()};
    write_file(dir_ / "notes.txt", "t");
    EXPECT_EQ(answer_error(call_command(handle_, "pick_direct_media_file")), "unsupported media extension: txt");
}

}  // namespace
}  // namespace mirrowdale::direct_file
