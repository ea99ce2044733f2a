/*
 * Checks how a video gets its WebP thumbnail: from a picture lying beside it when there is a
 * readable one, otherwise from a frame that ffmpeg takes at the middle or, failing that, at the
 * start. The first tests run the real ffmpeg on generated clips and read the result back with
 * libvips. The later ones put shell scripts in place of ffmpeg and ffprobe, so that the arguments,
 * the number of runs and the handling of bad output can be checked exactly. Several also list the
 * destination folder, since neither success nor failure may leave stray files there.
 */
#include <algorithm>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "services/media_fixtures.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "services/media/thumbnails.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

using mirrowdale::testing::TempDir;

// Gives {0, 0} when libvips cannot load the file, so a missing or damaged thumbnail shows up as a
// wrong size in the caller's comparison. The trailing nullptr ends the libvips option list.
std::pair<int, int> webp_size(const std::filesystem::path& p) {
    VipsImage* im = nullptr;
    if (vips_webpload(p.c_str(), &im, nullptr) != 0) return {0, 0};
    Picture pic(im);
    return {pic.width(), pic.height()};
}

// A WebP file opens with "RIFF", a four-byte size and "WEBP", so bytes 12 to 15 name its first
// chunk: "VP8 " is lossy and "VP8L" lossless. A file under 12 bytes makes substr throw.
std::string webp_chunk(const std::filesystem::path& p) { return fixtures::read_file(p).substr(12, 4); }

// Sorted because a directory iterator promises no order, and callers compare whole lists.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool make_jpeg(const std::filesystem::path& p, int w, int h) {
    VipsImage* im = nullptr;
    if (vips_black(&im, w, h, "bands", 3, nullptr) != 0) return false;
    Picture pic(im);
    return vips_jpegsave(pic.get(), p.c_str(), nullptr) == 0;
}

TEST(GenerateVideoThumbnail, ExtractsOneLossyFrameScaledToWidth) {
    ASSERT_TRUE(ensure_image_library().has_value());
    TempDir dir;
    TempDir out;
    struct Case {
        int w, h;
        std::pair<int, int> want;
    };
    // Height follows the clip's shape: 240 * 400 / 320 = 300, and 192 * 400 / 108 = 711.1, which
    // becomes 711. Both clips are narrower than 400, so this also covers enlarging.
    for (auto c : {Case{320, 240, {400, 300}}, Case{108, 192, {400, 711}}}) {
        auto clip = dir / "clip.mp4";
        ASSERT_TRUE(fixtures::make_clip(clip, c.w, c.h, 3.0));
        auto dest = out / "0123456789abcdef.webp";
        ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
        EXPECT_EQ(webp_size(dest), c.want);
        EXPECT_EQ(webp_chunk(dest), "VP8 ");
        // The second round writes over the first one's thumbnail, so one name is expected both
        // times; a temporary file left by the generator would appear here.
        EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"0123456789abcdef.webp"}));
    }
}

TEST(FindVideoPoster, TriesNamesInTheirOrder) {
    TempDir dir;
    auto clip = dir / "clip.mp4";
    fixtures::write_file(clip, "");
    EXPECT_EQ(find_video_poster(clip), std::nullopt);
    // Each name, once present, wins over those added before it.
    for (const char* name : {"folder.jpg", "clip-fanart.webp", "clip-poster.jpg", "clip.webp", "clip.mp4.png",
                             "clip.jpg", "clip.mp4.jpg"}) {
        // Files stay in place from round to round, so the list read backwards is the order of
        // preference: clip.mp4.jpg first, folder.jpg last.
        fixtures::write_file(dir / name, "x");
        EXPECT_EQ(find_video_poster(clip), dir / name) << name;
    }
    // A folder-wide picture serves every video of the folder.
    EXPECT_EQ(find_video_poster(dir / "other.mkv"), dir / "folder.jpg");
    // The root has no file name part from which a poster's name could be built.
    EXPECT_EQ(find_video_poster("/"), std::nullopt);
}

TEST(GenerateVideoThumbnail, UsesAPosterAndFallsBackToAFrameWhenItIsBroken) {
    TempDir dir;
    TempDir out;
    std::vector<std::string> lines;
    std::mutex m;
    // The lambda refers to lines and m, so it must be removed before they go out of scope; the
    // lock covers messages logged from several threads.
    int id = util::log::add_observer([&](util::log::Level, std::string_view, std::string_view msg) {
        std::lock_guard lock(m);
        lines.emplace_back(msg);
    });
    auto clip = dir / "clip.mp4";
    ASSERT_TRUE(fixtures::make_clip(clip, 320, 240, 2.0));
    ASSERT_TRUE(make_jpeg(dir / "clip.jpg", 800, 400));
    auto dest = out / "t.webp";
    ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
    // The poster is 2:1 and the clip 4:3, so the height tells the source: 200 means the poster,
    // 300 a frame. The chunk type does too, as posters are stored lossless and frames lossy.
    EXPECT_EQ(webp_size(dest), (std::pair{400, 200}));
    EXPECT_EQ(webp_chunk(dest), "VP8L");

    // A corrupt clip.jpg sends the video to ffmpeg even though clip-poster.jpg is fine.
    fixtures::write_file(dir / "clip.jpg", "broken");
    ASSERT_TRUE(make_jpeg(dir / "clip-poster.jpg", 800, 400));
    ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
    EXPECT_EQ(webp_size(dest), (std::pair{400, 300}));
    EXPECT_EQ(webp_chunk(dest), "VP8 ");
    util::log::remove_observer(id);
    // Exactly one line for two calls: the first used clip.jpg, and the second must not claim to
    // have used the broken one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Used existing thumbnail: " + (dir / "clip.jpg").string()), 1);
}

TEST(GenerateVideoThumbnail, AClipWithNoKeyFrameAfterTheMiddleTakesItsFrameFromTheStart) {
    TempDir dir;
    TempDir out;
    // Half a second with its only key frame at the start: seeking to 0.5 s leaves ffmpeg nothing.
    auto clip = dir / "short.mp4";
    // At 25 frames per second the clip has about a dozen frames, far fewer than the key frame
    // distance of 1000. Its middle is 0.25 s, but the first seek is raised to 0.5 s, the clip's
    // very end.
    ASSERT_TRUE(fixtures::make_clip(clip, 320, 240, 0.5, 1000));
    auto dest = out / "0123456789abcdef.webp";
    ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
    EXPECT_EQ(webp_size(dest), (std::pair{400, 300}));
    EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"0123456789abcdef.webp"}));
}

// A stand-in ffprobe answering one duration, and an ffmpeg that records each run's arguments as a
// line and writes `output` (nothing, when empty) to its last argument, the destination.
struct RecordingTools {
    // Declared before tools, so the folder with the scripts is deleted only after the object that
    // runs them is gone.
    TempDir dir;
    std::unique_ptr<MediaTools> tools;
    explicit RecordingTools(const std::string& probe_json, const std::string& output = "") {
        fixtures::write_file(dir / "output", output);
        // The empty shell loop leaves the last argument in `last`, and `${last#file:}` strips the
        // protocol prefix to give a plain path for the redirection.
        std::string write_output = output.empty() ? "" : "for last; do :; done\ncat '" + (dir / "output").string() +
                                                             "' > \"${last#file:}\"\n";
        fixtures::write_script(dir / "ffprobe", "[ \"$1\" = -version ] && exit 0\necho '" + probe_json + "'\n");
        // A -version call exits before the echo, so it adds no line and runs() counts only real
        // work.
        fixtures::write_script(dir / "ffmpeg", "[ \"$1\" = -version ] && exit 0\necho \"$@\" >> '" +
                                                  (dir / "args").string() + "'\n" + write_output + "exit 0\n");
        tools = std::make_unique<MediaTools>(MediaToolSettings{
            .ffmpeg = (dir / "ffmpeg").string(), .ffprobe = (dir / "ffprobe").string(), .ionice = "/nonexistent"});
        // Fixed arguments keep the expected command line the same on machines with and without a
        // GPU.
        tools->set_cuda_args_for_testing({"-hwaccel", "cuda"});
    }
    // If ffmpeg was never run there is no args file; it then reads as empty and gives no runs.
    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::istringstream in(fixtures::read_file(dir / "args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Returns the word after the first " -ss ", or an empty string without one: "-y -ss 0.500 -i x"
// gives "0.500".
std::string seek_of(const std::string& args) {
    auto at = args.find(" -ss ");
    return at == std::string::npos ? "" : args.substr(at + 5, args.find(' ', at + 5) - at - 5);
}

TEST(GenerateVideoThumbnail, SeeksToTheMiddleThenTheStartAndNeedsAWrittenPicture) {
    TempDir media;
    auto clip = media / "v.mkv";
    fixtures::write_file(clip, "not really a video");
    struct Case {
        const char* probe;
        const char* seek;
    };
    // Half of 10.0 is 5.000 and half of 1.0 is 0.500; half of 0.8 would be 0.4 but is raised to
    // 0.500, which is also used when the duration cannot be read.
    for (auto c : {Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"10.0"}})", "5.000"},
                   Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"1.0"}})", "0.500"},
                   Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"0.8"}})", "0.500"},
                   Case{"garbage", "0.500"}}) {
        RecordingTools rec(c.probe);
        auto dest = media / "t.webp";
        // ffmpeg "succeeds" without writing: no thumbnail, nothing left behind.
        EXPECT_FALSE(generate_video_thumbnail(clip, dest, 400, *rec.tools));
        EXPECT_EQ(names_in(media.path()), (std::vector<std::string>{"v.mkv"}));
        auto runs = rec.runs();
        ASSERT_EQ(runs.size(), 2u);
        // Order matters to ffmpeg: options before -i apply to the input, so the seek, the key
        // frame filter and the hardware decoding must precede it, while the scaling and encoding
        // options follow.
        EXPECT_NE(runs[0].find("-nostdin -y -skip_frame nokey -hwaccel cuda -ss " + std::string(c.seek) + " -i file:" +
                               clip.string() + " -vframes 1 -vsync passthrough -vf scale=400:-1 -c:v libwebp -quality 85"),
                  std::string::npos)
            << runs[0];
        EXPECT_EQ(seek_of(runs[1]), "0.000") << runs[1];
    }
}

TEST(GenerateVideoThumbnail, OutputThatIsNoWebpPictureIsNoThumbnail) {
    TempDir media;
    auto clip = media / "v.mp4";
    fixtures::write_file(clip, "not really a video");
    const std::string probe = R"({"streams":[{"width":8,"height":8}],"format":{"duration":"0.5"}})";
    // What ffmpeg leaves when it encoded no frame, a bare header, and one that claims more than it holds.
    const std::string stubs[] = {std::string("\0\0\0\0\xf8\xff\xff\xff", 8), "RIFF\x04\0\0\0WEBP",
                                 std::string("RIFF\xff\0\0\0WEBPVP8L\x0a\0\0\0\x2f\0\0\0\0", 25)};
    for (const auto& stub : stubs) {
        RecordingTools rec(probe, stub);
        EXPECT_FALSE(generate_video_thumbnail(clip, media / "t.webp", 400, *rec.tools));
        EXPECT_EQ(names_in(media.path()), (std::vector<std::string>{"v.mp4"}));
        // An unreadable picture counts as no picture, so the start of the video is still tried
        // after the middle.
        EXPECT_EQ(rec.runs().size(), 2u);
    }
}

// A frame that ffmpeg could not take within its limit says the machine was busy, not that the
// file gives none: the failure is not remembered, so the next request tries again. A run that
// ends without a picture is remembered.
TEST(GenerateVideoThumbnail, AFrameStoppedAtItsTimeLimitIsNotRememberedAsAFailure) {
    TempDir media, library;
    auto clip = media / "v.mp4";
    fixtures::write_file(clip, "not really a video");
    const std::string probe = R"({"streams":[{"width":8,"height":8}],"format":{"duration":"4.0"}})";
    struct Case {
        const char* ffmpeg_body;
        bool ran_out_of_time;
    };
    // `exec` makes the sleep take over the shell's process, so stopping that process leaves no
    // sleeping child behind. Its 30 seconds far exceed the 300 ms limit set below.
    for (auto c : {Case{"exec sleep 30\n", true}, Case{"exit 0\n", false}}) {
        TempDir dir;
        fixtures::write_script(dir / "ffprobe", "[ \"$1\" = -version ] && exit 0\necho '" + probe + "'\n");
        fixtures::write_script(dir / "ffmpeg", std::string("[ \"$1\" = -version ] && exit 0\n") + c.ffmpeg_body);
        MediaTools tools(MediaToolSettings{.ffmpeg = (dir / "ffmpeg").string(),
                                           .ffprobe = (dir / "ffprobe").string(),
                                           .ionice = "/nonexistent",
                                           .thumbnail_limit = std::chrono::milliseconds(300)});
        tools.set_cuda_args_for_testing({});
        // Both rounds share one library folder, so each needs its own hash; otherwise a remembered
        // failure could answer for the other round.
        const std::string hash = c.ran_out_of_time ? "00000000000000aa" : "00000000000000bb";
        EXPECT_FALSE(generate_video_thumbnail(clip, media / "t.webp", 400, tools));
        // The function takes no argument and reports on a generation already made, so it is asked
        // before another one starts.
        EXPECT_EQ(video_thumbnail_ran_out_of_time(), c.ran_out_of_time);
        EXPECT_EQ(remember_thumbnail_failure(library.path(), hash, clip), !c.ran_out_of_time);
        EXPECT_EQ(thumbnail_failed(library.path(), hash), !c.ran_out_of_time);
    }
}

}  // namespace
}  // namespace mirrowdale::services
