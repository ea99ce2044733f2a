// The shell's decisions that need no display: the asset protocol's scope and byte ranges, the
// window-state file, start at login, the launch arguments, desktop tools with a time limit and
// GUI calls with theirs.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_handle.hpp"
#include "support/temp_dir.hpp"
#include "shell_logic/asset_scope.hpp"
#include "shell_logic/autostart.hpp"
#include "shell_logic/gui_call.hpp"
#include "shell_logic/launch_args.hpp"
#include "shell_logic/run_command.hpp"
#include "shell_logic/window_state.hpp"
#include "support/files.hpp"

namespace mirrowdale::shell_logic {
namespace {

namespace fs = std::filesystem;
using testing::FakeHandle;
using mirrowdale::testing::TempDir;

using mirrowdale::testing::read_file;

TEST(AssetScope, ServesOnlyFilesInsideGrantedFolders) {
    TempDir tmp;
    fs::create_directories(tmp / "library/clips");
    // Shares its first letters with the granted library folder, so a plain text prefix test would
    // let it through.
    fs::create_directories(tmp / "library2");
    fs::create_directories(tmp / "private");
    std::ofstream(tmp / "library/clips/a.mp4") << "video";
    std::ofstream(tmp / "library2/b.jpg") << "image";
    std::ofstream(tmp / "private/secret.txt") << "secret";
    // The two links cross the border in opposite directions, to show that the target decides: the
    // one inside the library pointing out is refused, the one outside pointing in is served.
    fs::create_symlink(tmp / "private/secret.txt", tmp / "library/link-out.txt");
    fs::create_symlink(tmp / "library/clips/a.mp4", tmp / "private/link-in.mp4");

    AssetScope scope;
    EXPECT_FALSE(scope.resolve(tmp / "library/clips/a.mp4"));  // nothing granted yet
    ASSERT_TRUE(scope.allow_directory(tmp / "library/"));
    EXPECT_FALSE(scope.allow_directory(tmp / "missing"));

    auto ok = scope.resolve(tmp / "library/clips/a.mp4");
    ASSERT_TRUE(ok);
    // Compared with the canonical path, because the answer has its links resolved and the
    // temporary folder may itself lie behind one.
    EXPECT_EQ(*ok, fs::canonical(tmp / "library/clips/a.mp4"));
    EXPECT_TRUE(scope.resolve(tmp / "private/link-in.mp4"));  // the link's target is inside
    // In order: a climb out with dot-dot, a link leading out, a sibling folder with a similar
    // name, a folder instead of a file, a missing file, and a relative path.
    for (const fs::path& refused : {tmp / "library/../private/secret.txt", tmp / "library/link-out.txt",
                                    tmp / "library2/b.jpg", tmp / "library/clips", tmp / "library/none.mp4",
                                    fs::path("library/clips/a.mp4")})
        EXPECT_FALSE(scope.resolve(refused)) << refused;
    EXPECT_EQ(scope.resolve(tmp / "library/link-out.txt").error(), "asset path is outside the allowed scope");
}

TEST(AssetScope, PathWithinComparesWholeComponents) {
    EXPECT_TRUE(path_within("/media/lib/a.jpg", "/media/lib"));
    // A folder counts as within itself, and a trailing slash on the root makes no difference.
    EXPECT_TRUE(path_within("/media/lib", "/media/lib/"));
    EXPECT_FALSE(path_within("/media/library/a.jpg", "/media/lib"));
    EXPECT_FALSE(path_within("/media", "/media/lib"));
}

TEST(AssetScope, PercentDecoding) {
    EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b%2Fc.mp4"), "/home/a b/c.mp4");
    EXPECT_EQ(percent_decode("/plain/path"), "/plain/path");
    // Bad hex digits, two escapes cut short, and an encoded NUL, which would end the path early in
    // any C call.
    for (const char* bad : {"%zz", "%2", "a%", "%00"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(ByteRanges, Forms) {
    struct Case {
        const char* header;
        std::uint64_t size;
        RangeResult result;
        std::uint64_t first, last;
    };
    // A last byte past the end is cut to size minus 1, and a suffix counts from the end: -300 of
    // 1000 gives 700 to 999. An unknown unit, a reversed range or one that does not parse answers
    // the whole file. A start at or past the end, or a suffix of 0, is unsatisfiable. Of several
    // ranges the first is used.
    const Case cases[] = {
        {"", 1000, RangeResult::Whole, 0, 0},
        {"items=0-1", 1000, RangeResult::Whole, 0, 0},
        {"bytes=0-", 1000, RangeResult::Partial, 0, 999},
        {"bytes=100-199", 1000, RangeResult::Partial, 100, 199},
        {"bytes=900-5000", 1000, RangeResult::Partial, 900, 999},
        {"bytes=-300", 1000, RangeResult::Partial, 700, 999},
        {"bytes=-5000", 1000, RangeResult::Partial, 0, 999},
        {"bytes=0-99, 200-299", 1000, RangeResult::Partial, 0, 99},
        {"bytes=1000-", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, RangeResult::Whole, 0, 0},
        {"bytes=x-2", 1000, RangeResult::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        // A limit of 0 means no cap: bytes=0- still reaches 999.
        auto r = parse_range(c.header, c.size, 0);
        EXPECT_EQ(r.result, c.result) << c.header;
        // The zeros in the other rows are fillers and are not compared.
        if (c.result == RangeResult::Partial) {
            EXPECT_EQ(r.range.first, c.first) << c.header;
            EXPECT_EQ(r.range.last, c.last) << c.header;
        }
    }
    // A capped answer keeps its start and says how much it carries.
    auto capped = parse_range("bytes=10-", 100 * 1024 * 1024, 4096);
    EXPECT_EQ(capped.range.first, 10u);
    // 4096 bytes from 10 end at 10 + 4096 - 1 = 4105.
    EXPECT_EQ(capped.range.last, 4105u);
}

TEST(WindowStateFile, WrittenInRecordOrderAndReadBack) {
    TempDir tmp;
    // Filled by position, so a change in the order of the record's fields would silently shift
    // these values.
    WindowStates states{{"main", {1280, 800, 320, 140, 300, 120, false, true, false, false}}};
    // Neither folder exists yet; saving has to create them.
    auto file = tmp / "config/com.mirrowdale.app/.window-state.json";
    ASSERT_TRUE(save_window_states(file, states));
    // The exact text is fixed, with the fields in record order rather than sorted and no newline
    // at the end.
    EXPECT_EQ(read_file(file), R"({
  "main": {
    "width": 1280,
    "height": 800,
    "x": 320,
    "y": 140,
    "prev_x": 300,
    "prev_y": 120,
    "maximized": false,
    "visible": true,
    "decorated": false,
    "fullscreen": false
  }
})");
    auto loaded = load_window_states(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("main").width, 1280u);
    EXPECT_EQ(loaded->at("main").prev_y, 120);
    EXPECT_TRUE(loaded->at("main").visible);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WindowStateFile, DamagedContentReadsAsDefaults) {
    EXPECT_TRUE(window_states_from_json("not json").empty());
    EXPECT_TRUE(window_states_from_json("[1,2]").empty());
    // Each bad field falls back alone: width is text and reads 0, maximized is a number and reads
    // false, while height keeps its 700. The entry x is not an object and is dropped, hence one
    // window.
    auto partial = window_states_from_json(R"({"main": {"width": "wide", "height": 700, "maximized": 1}, "x": 3})");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.at("main").width, 0u);
    EXPECT_EQ(partial.at("main").height, 700u);
    EXPECT_FALSE(partial.at("main").maximized);
    // A missing file is a failure, whereas damaged content above reads as an empty set.
    EXPECT_FALSE(load_window_states("/nonexistent/.window-state.json"));
}

TEST(WindowStateFile, UnwritableFolderIsAnError) {
    TempDir tmp;
    // A regular file stands where a folder is needed, so the folders cannot be made.
    std::ofstream(tmp / "file") << "x";
    EXPECT_FALSE(save_window_states(tmp / "file/sub/.window-state.json", {}));
}

TEST(Autostart, ExecLineCannotBeSplitOrExpanded) {
    EXPECT_EQ(desktop_exec_quote("/usr/bin/mirrowdale"), R"("/usr/bin/mirrowdale")");
    EXPECT_EQ(desktop_exec_quote("/opt/My Apps/mirrowdale"), R"("/opt/My Apps/mirrowdale")");
    // Two layers of escaping: quoting puts a backslash before a quote, backtick, dollar or
    // backslash, and the desktop file's string rule doubles each backslash. So a quote gets two in
    // front and a single backslash becomes four. A percent sign is doubled because it starts a
    // field code in Exec.
    EXPECT_EQ(desktop_exec_quote(R"(/o/a"b`c$d\e%f)"), R"("/o/a\\"b\\`c\\$d\\\\e%%f")");
    auto entry = autostart_entry("Mirrowdale", "/opt/m d/mirrowdale");
    // The newlines on both sides make sure that this is the entire line.
    EXPECT_NE(entry.find("\nExec=\"/opt/m d/mirrowdale\"\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
}

TEST(Autostart, EnableDisableAndAsk) {
    TempDir tmp;
    EXPECT_FALSE(autostart_enabled(tmp.path(), "Mirrowdale"));
    ASSERT_TRUE(enable_autostart(tmp.path(), "Mirrowdale", "/usr/bin/mirrowdale"));
    EXPECT_TRUE(autostart_enabled(tmp.path(), "Mirrowdale"));
    EXPECT_NE(read_file(tmp / "autostart/Mirrowdale.desktop").find("Exec=\"/usr/bin/mirrowdale\""), std::string::npos);
    ASSERT_TRUE(disable_autostart(tmp.path(), "Mirrowdale"));
    EXPECT_FALSE(autostart_enabled(tmp.path(), "Mirrowdale"));
    EXPECT_TRUE(disable_autostart(tmp.path(), "Mirrowdale"));  // already off
}

TEST(LaunchArgs, FlagsAndTheFirstCandidate) {
    struct Case {
        std::vector<std::string> args;
        bool svp, muted;
        std::optional<std::string> media;
    };
    // A flag may end in slashes but must otherwise match whole, so --svpx and --mute=1 set
    // nothing. Arguments with a leading dash are not taken as media. The first other argument is,
    // whatever its ending, and even if it is empty.
    const Case cases[] = {
        {{"--mute", "/videos/a.mkv", "--svp"}, true, true, "/videos/a.mkv"},
        {{"-x", "b.mp4"}, false, false, "b.mp4"},
        {{"b.txt", "c.mp4"}, false, false, "b.txt"},
        {{}, false, false, std::nullopt},
        {{"--svp/", "--mute//"}, true, true, std::nullopt},
        {{"--svpx", "--mute=1"}, false, false, std::nullopt},
        {{"", "a.mp4"}, false, false, ""},
        {{"clips/a.mp4", "--mute"}, false, true, "clips/a.mp4"},
    };
    for (const auto& c : cases) {
        auto r = parse_launch_args(c.args);
        EXPECT_EQ(r.svp, c.svp);
        EXPECT_EQ(r.muted, c.muted);
        EXPECT_EQ(r.media_path, c.media);
    }
}

TEST(RunCommand, ExitStatusTimeLimitAndMissingProgram) {
    EXPECT_EQ(run_command({"true"}, std::chrono::seconds(5)).value(), 0);
    // A non-zero exit status is a value, not an error; errors are for a program that did not start
    // or did not finish.
    EXPECT_EQ(run_command({"sh", "-c", "exit 3"}, std::chrono::seconds(5)).value(), 3);
    // The 30 seconds are far above the limit, so the error below can come from the limit alone.
    auto slow = run_command({"sleep", "30"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "sleep timed out after 200 ms");
    EXPECT_FALSE(run_command({"mirrowdale-no-such-tool"}, std::chrono::seconds(1)));
    EXPECT_FALSE(run_command({}, std::chrono::seconds(1)));
}

TEST(GuiCall, RunsOnTheGuiThreadOrTimesOut) {
    FakeHandle gui;
    auto on_gui = call_on_gui(gui, [&] { return gui.is_gui_thread(); });
    ASSERT_TRUE(on_gui);
    EXPECT_TRUE(*on_gui);
    // The inner call is made on the GUI thread and has to run in place: if it were queued, the
    // thread would wait for work that it alone can run.
    auto nested = call_on_gui(gui, [&] { return call_on_gui(gui, [] { return 7; }).value(); });
    EXPECT_EQ(nested.value(), 7);

    // A GUI loop that never gets to the work answers the limit's error, not a hang.
    FakeHandle stalled(false);
    // The handle accepts the work but has no thread to run it, so the 100 ms limit is what ends
    // the wait.
    auto late = call_on_gui(stalled, [] { return 1; }, std::chrono::milliseconds(100));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), gui_timeout_error());
}

}  // namespace
}  // namespace mirrowdale::shell_logic
