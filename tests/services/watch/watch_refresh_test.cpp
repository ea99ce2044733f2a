/*
 * Checks how the set of live watches is brought in line with the rows of watch_directories, and
 * which folders are granted to the webview. Tests insert rows and start watches separately, so the
 * two can be made to disagree before a refresh. The outcome is read from the watcher's entries,
 * from the hub's descriptor count and from the log line in which a refresh reports its counts.
 * Moving a real folder away and back covers a watch that dies by itself.
 */
#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/watch/directory_watcher.hpp"
#include "services/watch/watch_refresh.hpp"
#include "services/watch/watched_assets.hpp"
#include "services/watcher_fixture.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using fixtures::eventually;
using fixtures::quoted;
using fixtures::sh;

// Helpers for the primary library's watches. Those that read the entries take the mutex, since the
// watcher changes them on other threads.
class WatchRefreshTest : public fixtures::WatcherFixture {
protected:
    // Makes the folder and its row but starts no watch, and returns the row id.
    std::int64_t folder(const std::string& name, bool recursive = true) {
        fs::create_directories(tmp / name);
        return add_directory(primary(), tmp / name, recursive);
    }

    // Row ids are counted per library, so the library's uuid is needed to tell equal ids apart.
    WatchKey key(std::int64_t id) const { return WatchKey{primary()->uuid, id}; }

    // False both when there is no entry and when the entry's watcher has died; a test that must
    // tell these apart uses the counts in the summary.
    bool live(std::int64_t id) {
        std::lock_guard lock(watcher->watches()->mutex);
        auto it = watcher->watches()->entries.find(key(id));
        return it != watcher->watches()->entries.end() && it->second.watcher->alive();
    }

    // Gives nothing when there is no entry, so comparing with false also proves that the watch
    // exists. It does not ask whether the watcher is alive.
    std::optional<bool> live_recursive(std::int64_t id) {
        std::lock_guard lock(watcher->watches()->mutex);
        auto it = watcher->watches()->entries.find(key(id));
        if (it == watcher->watches()->entries.end()) return std::nullopt;
        return it->second.recursive;
    }

    // Takes the last such line, so after several refreshes it speaks of the latest one.
    std::string summary() {
        auto lines = logs.tagged("[Watcher] refresh: watches synced");
        return lines.empty() ? "" : lines.back().message;
    }
};

// The counts add up as follows: the disabled folder and directory 99 make "removed 2", the changed
// recursive flag makes "re-added 1", and the folder left out of the loop below makes "added 1".
// The kept folder is in none of them.
TEST_F(WatchRefreshTest, RefreshDropsStaleWatchesAndAddsMissingOnes) {
    auto kept = folder("kept");
    auto disabled = folder("disabled");
    auto switched = folder("switched");
    auto unwatched = folder("unwatched");
    fs::create_directories(tmp / "deleted");
    for (auto [id, name] : {std::pair{kept, "kept"}, {disabled, "disabled"}, {switched, "switched"}}) {
        ASSERT_TRUE(watch_directory(*watcher, id, (tmp / name).string(), true, primary()));
    }
    // The folder has to exist, because a watch on a missing directory is refused; what is lacking
    // is the row with id 99.
    ASSERT_TRUE(watch_directory(*watcher, 99, (tmp / "deleted").string(), true, primary()));  // its row is gone

    // Both changes go straight to the table, so the watches stay as they were until the refresh
    // compares them.
    exec_main(primary(), "UPDATE watch_directories SET enabled = 0 WHERE id = " + std::to_string(disabled));
    exec_main(primary(), "UPDATE watch_directories SET recursive = 0 WHERE id = " + std::to_string(switched));
    refresh_watches(*watcher);

    EXPECT_EQ(summary(), "[Watcher] refresh: watches synced (removed 2, re-added 1, added 1).");
    EXPECT_TRUE(live(kept));
    EXPECT_FALSE(live(disabled));
    EXPECT_FALSE(live(99));
    EXPECT_EQ(live_recursive(switched), false);
    EXPECT_TRUE(live(unwatched));
    EXPECT_EQ(logs.count("[Watcher] refresh: removed stale watch for directory 99"), 1u);

    // With rows and watches in agreement, a second refresh changes nothing.
    refresh_watches(*watcher);
    EXPECT_EQ(summary(), "[Watcher] refresh: watches synced (removed 0, re-added 0, added 0).");
}

TEST_F(WatchRefreshTest, RootThatCameBackIsWatchedAgain) {
    auto id = folder("drive");
    ASSERT_TRUE(watch_directory(*watcher, id, (tmp / "drive").string(), true, primary()));
    sh("mv " + quoted(tmp / "drive") + " " + quoted(tmp / "away"));
    // The watcher notices the loss of its root on another thread, hence the bounded wait.
    ASSERT_TRUE(eventually([&] { return !live(id); }));

    // Still away: the refresh tries and fails, counting the attempt.
    refresh_watches(*watcher);
    // Counted as re-added because an entry with a dead watcher was still there. The failed attempt
    // leaves no entry, which is why the next refresh counts the same folder as added.
    EXPECT_EQ(summary(), "[Watcher] refresh: watches synced (removed 0, re-added 1, added 0).");
    auto failed = logs.tagged("[Watcher] refresh: failed to add watch for directory " + std::to_string(id));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("Directory does not exist: "), std::string::npos);

    sh("mv " + quoted(tmp / "away") + " " + quoted(tmp / "drive"));
    refresh_watches(*watcher);
    EXPECT_EQ(summary(), "[Watcher] refresh: watches synced (removed 0, re-added 0, added 1).");
    EXPECT_TRUE(live(id));
    // A file copied in after the refresh must reach the directory database, which proves that the
    // new watch delivers events and is not merely listed.
    sh("cp " + quoted(fixtures::sample_picture(4)) + " " + quoted(tmp / "drive" / "back.png"));
    EXPECT_TRUE(wait_for_file(primary(), id, tmp / "drive" / "back.png"));
}

TEST_F(WatchRefreshTest, SingleWatchOperations) {
    auto id = folder("one");
    // Removing a watch that does not exist is silent.
    unwatch_directory(*watcher->watches(), key(id));
    EXPECT_EQ(logs.count("[Watcher] Removed watch"), 0u);

    try_watch_directory(*watcher, id, (tmp / "one").string(), true, primary());
    try_watch_directory(*watcher, id, (tmp / "one").string(), false, primary());  // replaces the first
    EXPECT_EQ(live_recursive(id), false);
    // The folder has no subfolders, so one watch needs one descriptor; a second would mean that
    // the replaced watch still held its own.
    EXPECT_EQ(watcher->hub()->descriptor_count(), 1u);

    // The call returns no error to check; the failure shows in the log with its cause.
    try_watch_directory(*watcher, 7, (tmp / "nowhere").string(), true, primary());
    EXPECT_EQ(logs.count("[Watcher] Failed to add watch for directory 7: Directory does not exist: " +
                         (tmp / "nowhere").string()),
              1u);

    unwatch_directory(*watcher->watches(), key(id));
    EXPECT_EQ(logs.count("[Watcher] Removed watch for directory " + std::to_string(id)), 1u);
    EXPECT_EQ(watcher->hub()->descriptor_count(), 0u);
}

// Grants follow the rows alone: the disabled folder is included, and so is the second library's
// folder, which was not created on disk.
TEST_F(WatchRefreshTest, EveryWatchedDirectoryIsGrantedToTheWebview) {
    folder("on");
    fs::create_directories(tmp / "off");
    add_directory(primary(), tmp / "off", true, false);
    auto second = mount_library("second");
    add_directory(second, tmp / "gone");

    allow_watched_directory_assets(*registry, context->allow_asset_path);
    auto paths = granted_paths();
    ASSERT_EQ(paths.size(), 3u);
    // The end is set to leave out the third path, so the sort cannot hide a second library's
    // folder that came too early.
    std::sort(paths.begin(), paths.begin() + 2);  // the primary's rows come first, in no set order
    std::vector<std::string> want{(tmp / "off").string(), (tmp / "on").string(), (tmp / "gone").string()};
    EXPECT_EQ(paths, want);
}

// A library whose folders fail part-way through their rows is named in the log rather than
// granted in part without a word; the other libraries are granted as usual.
TEST_F(WatchRefreshTest, ALibraryWhoseFoldersFailWhileReadIsLoggedAndTheOthersGranted) {
    folder("one");
    auto broken = folder("two");
    auto second = mount_library("second");
    add_directory(second, tmp / "elsewhere");
    // The view takes the table's name and fails in the middle of a read: rows come in id order, so
    // "one" is delivered, then json('x') raises "malformed JSON" at the row of "two".
    exec_main(primary(), "ALTER TABLE watch_directories RENAME TO stored_directories");
    exec_main(primary(), fmt::format("CREATE VIEW watch_directories AS SELECT id, CASE WHEN id = {} THEN json('x') "
                                     "ELSE path END AS path FROM stored_directories ORDER BY id",
                                     broken));

    allow_watched_directory_assets(*registry, context->allow_asset_path);
    exec_main(primary(), "DROP VIEW watch_directories; ALTER TABLE stored_directories RENAME TO watch_directories");
    // Even "one", which was read before the error, is not granted: a library's folders are granted
    // together or not at all.
    EXPECT_EQ(granted_paths(), std::vector<std::string>{(tmp / "elsewhere").string()});
    EXPECT_EQ(logs.count(fmt::format("[Watcher] The watched folders of library '{}' are not granted to the webview: "
                                     "malformed JSON",
                                     primary()->name)),
              1u);
}

}  // namespace
}  // namespace mirrowdale::services
