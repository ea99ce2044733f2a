/*
 * Checks what a running instance does with the command line of a later start: a media file named
 * there is registered in the direct-file map and announced to the page as an event, and the window
 * is brought back. The fixture passes arguments to handle_second_instance over a fake shell, and
 * the tests follow the outcome from the recorded event through its token to the map. Events and
 * the restore count add up within a test, so a test that needs the result of one hand-over clears
 * the events first.
 */
#include "app/second_instance.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "direct_file/tokens.hpp"
#include "shell_logic/fake_handle.hpp"
#include "support/temp_dir.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::app {
namespace {

using nlohmann::ordered_json;
using shell_logic::testing::FakeHandle;
using mirrowdale::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kEvent = "direct-file-open-requested";

class SecondInstance : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {"a.mkv", "b.mp4", "b.txt", "c.mp4"}) std::ofstream(dir_ / name) << "x";
        fs::create_directory(dir_ / "clips");
        std::ofstream(dir_ / "clips" / "a.mp4") << "x";
        // The handle manages a copy of state_ over the same inner state, so a token registered
        // through the handle can be looked up through state_.
        handle_.states().manage(std::make_shared<state::AppState>(state_));
    }
    void hand_over(std::vector<std::string> args, const std::string& cwd = "/") {
        // The first element stands for the program name, as in argv, so tests pass only the
        // arguments after it.
        args.insert(args.begin(), "/usr/bin/mirrowdale");
        handle_second_instance(handle_, std::move(args), cwd, probe_);
    }
    std::string abs(const std::string& name) const { return (dir_ / name).string(); }
    // The file the direct-file map serves now, if any, by the token the page was given.
    std::optional<std::string> served() const {
        if (handle_.events.empty()) return std::nullopt;
        auto payload = ordered_json::parse(handle_.events.back().second);
        return state_->direct_files->path_of(payload["direct_file_token"].get<std::string>());
    }

    // Must stay declared before probe_, whose initialiser uses it.
    TempDir dir_;
    FakeHandle handle_{false};
    state::AppState state_{std::make_shared<state::AppStateInner>()};
    // Nothing creates missing-ffprobe, so the tests do not depend on an installed ffprobe. The
    // first test accordingly expects a null video_fps.
    direct_file::ProbeOptions probe_{(dir_ / "missing-ffprobe").string(), std::chrono::seconds(5)};
};

TEST_F(SecondInstance, RegistersTheNamedFileAnnouncesItAndBringsTheWindowBack) {
    auto earlier = state_->direct_files->register_path("/earlier.mp4");
    testing::LogCapture logs;
    hand_over({"--mute", abs("a.mkv"), "--svp"});

    ASSERT_EQ(handle_.events.size(), 1u);
    EXPECT_EQ(handle_.events[0].first, kEvent);
    auto record = ordered_json::parse(handle_.events[0].second);
    // The record's declared member order, as the start-up file and the picker write it.
    std::vector<std::string> keys;
    // ordered_json keeps the members in the order of the text; plain json would sort them and hide
    // a wrong order.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "original_filename", "file_path", "url",
                                              "direct_file_token", "direct_file", "svp", "muted", "video_fps",
                                              "video_width", "video_height"}));
    EXPECT_EQ(record["filename"], "a.mkv");
    EXPECT_TRUE(record["svp"].get<bool>());
    EXPECT_TRUE(record["muted"].get<bool>());
    EXPECT_TRUE(record["video_fps"].is_null());
    auto token = record["direct_file_token"].get<std::string>();
    EXPECT_EQ(record["url"], "/api/direct-files/" + token);
    // The map holds the resolved path, so the comparison needs the canonical form, for instance
    // when the temporary folder is reached through a symlink.
    EXPECT_EQ(state_->direct_files->path_of(token), fs::canonical(dir_ / "a.mkv").string());
    // The new file replaces the earlier registration, whose token no longer resolves.
    EXPECT_FALSE(state_->direct_files->path_of(earlier));
    EXPECT_EQ(logs.count("[DirectFile] opening media from second instance a.mkv"), 1u);
    EXPECT_EQ(handle_.restores, 1);
}

TEST_F(SecondInstance, OnlyTheFirstCandidateIsTriedAndTheWindowComesBackAnyway) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> opened;  // file name served afterwards
    };
    // "-x" is passed over as an option. b.txt and missing.mp4 are first candidates that cannot be
    // opened, and the valid c.mp4 after them must not be tried in their place.
    const std::vector<Case> cases = {
        {{"-x", abs("b.mp4")}, "b.mp4"},
        {{abs("b.txt"), abs("c.mp4")}, std::nullopt},
        {{abs("missing.mp4"), abs("c.mp4")}, std::nullopt},
        {{"--svp"}, std::nullopt},
        {{}, std::nullopt},
    };
    int restores = 0;
    for (const auto& c : cases) {
        handle_.events.clear();
        testing::LogCapture logs;
        hand_over(c.args);
        // The handle's count is not reset between cases, so each case must add exactly one
        // restore, whether or not a file was opened.
        EXPECT_EQ(handle_.restores, ++restores);
        if (c.opened) {
            EXPECT_EQ(served(), fs::canonical(dir_ / *c.opened).string());
        } else {
            EXPECT_TRUE(handle_.events.empty());
            EXPECT_EQ(logs.count("[DirectFile]"), 0u);
        }
    }
}

TEST_F(SecondInstance, ARelativePathIsTheOneNamedWhereTheLaterStartWasMade) {
    hand_over({"clips/a.mp4"}, dir_.path().string());
    EXPECT_EQ(served(), fs::canonical(dir_ / "clips" / "a.mp4").string());
    handle_.events.clear();
    // Without a usable working directory the running process's own is the base.
    hand_over({"clips/a.mp4"}, "");
    // Relies on there being no clips/a.mp4 below the directory the tests run from.
    EXPECT_TRUE(handle_.events.empty());
}

TEST_F(SecondInstance, DoesNothingOnceTheQuitFlagIsSet) {
    auto quit = std::make_shared<shell_logic::QuitFlag>();
    handle_.states().manage(quit);
    hand_over({abs("b.mp4")});
    // A managed flag that is still false changes nothing. The count staying at 1 further down then
    // shows that setting the flag is what stopped the second hand-over.
    EXPECT_EQ(handle_.restores, 1);
    quit->value = true;
    handle_.events.clear();
    hand_over({abs("b.mp4")});
    EXPECT_TRUE(handle_.events.empty());
    EXPECT_EQ(handle_.restores, 1);
}

// Does without the fixture, because its SetUp would manage an AppState.
TEST(SecondInstanceWithoutState, DropsTheFileAndStillBringsTheWindowBack) {
    TempDir dir;
    std::ofstream(dir / "b.mp4") << "x";
    FakeHandle handle{false};
    handle_second_instance(handle, {"mirrowdale", (dir / "b.mp4").string()}, "/",
                           {(dir / "missing-ffprobe").string(), std::chrono::seconds(5)});
    EXPECT_TRUE(handle.events.empty());
    EXPECT_EQ(handle.restores, 1);
}

}  // namespace
}  // namespace mirrowdale::app
