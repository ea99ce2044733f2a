/*
 * Drives the polling of parent folders against real folders, a real library database and a
 * recording queue. Most tests register a parent with the watcher, run a single pass and then read
 * what it left behind: the row in watch_directories, the queued scan, the asset grant, the live
 * watch, the library event and the log. The listing of subfolders and the registry of parents are
 * also tested by themselves, without a pass. The last test runs the timed loop instead, and
 * therefore waits on the database rather than on a pass.
 */
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "services/watch/directory_watcher.hpp"
#include "services/watch/parent_polling.hpp"
#include "util/json.hpp"
#include "services/watcher_fixture.hpp"

namespace mirrowdale::services {
namespace {

using util::Received;
using util::Subscriber;

namespace fs = std::filesystem;
using fixtures::eventually;

// Adds to the watcher fixture a parent folder and readers for the traces a pass leaves. Nothing is
// registered here, so each test decides when and how the parent becomes known.
class ParentPollingTest : public fixtures::WatcherFixture {
protected:
    // The base must run first: it builds the context and the watcher that the helpers below use.
    void SetUp() override {
        WatcherFixture::SetUp();
        parent = tmp / "photos";
        fs::create_directories(parent);
    }

    // Runs a pass on the shared runtime's threads and blocks until it has finished, so a test can
    // check its results without polling. An exception thrown in the pass comes out of get() in the
    // test.
    void poll_once() {
        boost::asio::co_spawn(context->executor, poll_parents_once(watcher), boost::asio::use_future).get();
    }

    // Hands the path over as the plain string it was given, which matters because the registry
    // compares strings.
    void register_parent(const fs::path& path, bool recursive = false) {
        register_parent_directory(*watcher->parents(), path.string(), recursive, true, false, primary());
    }

    // Looks in the primary library and gives -1 when no row has this path, so "> 0" means added
    // and -1 means not added.
    std::int64_t row_id(const fs::path& path) {
        return main_int(primary(), "SELECT id FROM watch_directories WHERE path = '" + path.string() + "'");
    }

    // Packs a row into one string so that a single comparison covers all its flags, as in "Shots
    // r0 t1 a0 f0 l0 p1 /tmp/x/photos". In SQL a NULL operand makes the whole concatenation NULL,
    // so parent_path has to be set for the flags to show.
    std::string row_flags(const fs::path& path) {
        auto conn = primary()->pool.get();
        auto text = conn->get().query_text(
            "SELECT name || ' r' || recursive || ' t' || auto_tag || ' a' || auto_age_detect || ' f' || family_safe || "
            "' l' || lan_visible || ' p' || public_access || ' ' || parent_path FROM watch_directories WHERE path = '" +
            path.string() + "'");
        return text.value_or("");
    }

    // Drains what the subscriber already holds without waiting, so call it after the work that
    // sends events has ended. Types come back in order of arrival, with the matching data objects
    // in the optional list.
    std::vector<std::string> event_types(Subscriber& subscriber, std::vector<nlohmann::json>* data = nullptr) {
        std::vector<std::string> types;
        for (;;) {
            auto got = subscriber.try_receive();
            if (got.kind != Received::Kind::Frame) break;
            std::string frame = *got.frame;
            // Cuts the six characters in front of the JSON and the two behind it: a frame of 50
            // characters leaves the 42 from position 6 on.
            auto body = util::parse_json(frame.substr(6, frame.size() - 8));
            types.push_back((*body)["type"].get<std::string>());
            if (data) data->push_back((*body)["data"]);
        }
        return types;
    }

    fs::path parent;
};

// Links are judged by where they lead. A link is kept when its target lies below the parent, and
// then keeps its own name but takes the path of the target.
TEST_F(ParentPollingTest, ListsOnlySubfoldersThatReallyLieBelowTheParent) {
    fs::create_directories(parent / "Shots" / "deeper");
    fs::create_directories(parent / ".cache");
    fs::create_directories(parent / "dumpster");
    fs::create_directories(tmp / "outside");
    fixtures::sh("echo x > " + fixtures::quoted(parent / "file.png"));
    fs::create_directory_symlink(tmp / "outside", parent / "out");
    fs::create_directory_symlink(parent, parent / "up");
    fs::create_directory_symlink(tmp.path(), parent / "above");
    fs::create_directory_symlink(parent / "Shots", parent / "inner");
    fs::create_directory_symlink(tmp / "nowhere", parent / "broken");
    // Lies beside the parent, not in it, and serves as a second name for the same folder.
    fs::create_directory_symlink(parent, tmp / "photos-link");

    struct Case {
        std::string name;
        std::optional<fs::path> path;  // the canonical path it is listed under; nothing when it is left out
    };
    const Case cases[] = {
        {"Shots", parent / "Shots"},    // a plain subfolder
        {".cache", parent / ".cache"},  // hidden folders count
        {"inner", parent / "Shots"},    // a link within the parent: listed under its target
        {"out", std::nullopt},          // a link out of the parent
        {"up", std::nullopt},           // a link to the parent itself
        {"above", std::nullopt},        // a link to a folder above it
        {"broken", std::nullopt},       // a broken link
        {"file.png", std::nullopt},     // not a folder
        {"deeper", std::nullopt},       // not an immediate subfolder
        {"dumpster", std::nullopt},     // what the user discarded
    };
    // The parent named through a link lists the same canonical paths.
    for (const fs::path& named : {parent, tmp / "photos-link"}) {
        // Keyed by the entry's own name, because Shots and inner share one path and would fall
        // together if keyed by it.
        std::map<std::string, std::string> listed;
        for (const auto& sub : list_parent_subfolders(named.string())) listed[sub.name] = sub.path;
        for (const auto& c : cases) {
            auto it = listed.find(c.name);
            if (c.path) {
                ASSERT_NE(it, listed.end()) << c.name << " via " << named;
                EXPECT_EQ(it->second, c.path->string()) << c.name;
            } else {
                EXPECT_EQ(it, listed.end()) << c.name << " via " << named;
            }
        }
        // The three are Shots, .cache and inner. The count also catches a listed name that the
        // table does not mention.
        EXPECT_EQ(listed.size(), 3u);
    }
    // A parent that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_parent_subfolders((tmp / "missing").string()).empty());
}

// Each visibility flag of the new row is the lowest among its siblings. Here old1 has f0 l1 p1 and
// old2 has f1 l0 p1, which gives f0 l0 p1: public access is granted because both siblings have it.
TEST_F(ParentPollingTest, NewSubfolderBecomesAWatchedDirectoryNoMoreVisibleThanItsSiblings) {
    // Two existing children: one hidden from family mode, one from the local network.
    fs::create_directories(parent / "old1");
    fs::create_directories(parent / "old2");
    add_directory(primary(), parent / "old1", false, true, parent.string());
    add_directory(primary(), parent / "old2", false, true, parent.string());
    exec_main(primary(), "UPDATE watch_directories SET family_safe = 0, public_access = 1 WHERE name = 'old1'");
    exec_main(primary(), "UPDATE watch_directories SET lan_visible = 0, public_access = 1 WHERE name = 'old2'");
    fs::create_directories(parent / "Shots");
    register_parent(parent);
    // Subscribed before the pass, so that the event it sends is there to be read afterwards.
    auto subscriber = context->events->library_events.subscribe();

    poll_once();

    auto id = row_id(parent / "Shots");
    ASSERT_GT(id, 0);
    EXPECT_EQ(row_flags(parent / "Shots"), "Shots r0 t1 a0 f0 l0 p1 " + parent.string());
    // The directory's own database is a file named after the row id.
    EXPECT_TRUE(fs::exists(primary()->root / "directories" / (std::to_string(id) + ".db")));
    auto scans = queue.of_type("scan_directory");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].priority, 300);
    EXPECT_EQ(scans[0].payload, (nlohmann::json{{"directory_id", id},
                                                {"directory_path", (parent / "Shots").string()},
                                                {"fast_import", true},
                                                {"library_id", primary()->uuid},
                                                {"recursive", false}}));
    // The siblings were inserted straight into the table, so the new folder's grant is the sole
    // one recorded.
    EXPECT_EQ(granted_paths(), std::vector<std::string>{(parent / "Shots").string()});
    {
        // The watcher works on other threads, so its entries are read under their mutex.
        std::lock_guard lock(watcher->watches()->mutex);
        auto it = watcher->watches()->entries.find(WatchKey{primary()->uuid, id});
        ASSERT_NE(it, watcher->watches()->entries.end());
        EXPECT_FALSE(it->second.recursive);
    }
    std::vector<nlohmann::json> data;
    EXPECT_EQ(event_types(subscriber, &data), std::vector<std::string>{"directory_added"});
    EXPECT_EQ(data[0], (nlohmann::json{{"id", id}, {"name", "Shots"}, {"path", (parent / "Shots").string()}}));
    EXPECT_EQ(logs.count("[ParentWatcher] New subdirectory detected: "), 1u);  // old1 and old2 are known

    // Known now: a second pass adds nothing and says nothing.
    poll_once();
    EXPECT_EQ(logs.count("[ParentWatcher] New subdirectory detected: "), 1u);
}

TEST_F(ParentPollingTest, WithoutSiblingsTheTableDefaultsApply) {
    fs::create_directories(parent / "first");
    register_parent(parent, true);
    poll_once();
    // With no sibling to follow, the row gets f1 l1 p0, while r1 comes from the recursive
    // registration.
    EXPECT_EQ(row_flags(parent / "first"), "first r1 t1 a0 f1 l1 p0 " + parent.string());
}

TEST_F(ParentPollingTest, FolderKnownToAnyLibraryIsNotAdded) {
    fs::create_directories(parent / "taken");
    auto second = mount_library("second");
    add_directory(second, parent / "taken", true, false);  // disabled, and in another library
    register_parent(parent);
    poll_once();
    // The lookup covers the primary library, where a wrongly added row would appear. The match in
    // the second library counts although that row is disabled.
    EXPECT_EQ(row_id(parent / "taken"), -1);
    EXPECT_EQ(logs.count("[ParentWatcher] New subdirectory detected: "), 0u);
}

// Shows the order of the steps: the row is written before the scan is queued and stays when
// queueing fails, while the grant, the watch and the event do not happen.
TEST_F(ParentPollingTest, ScanThatCannotBeQueuedLeavesTheRowWithoutWatchOrEvent) {
    fs::create_directories(parent / "Shots");
    register_parent(parent);
    auto subscriber = context->events->library_events.subscribe();
    queue.set_failing(true);
    poll_once();

    EXPECT_GT(row_id(parent / "Shots"), 0);
    EXPECT_EQ(logs.count("[ParentWatcher] Failed to auto-add directory " + (parent / "Shots").string() +
                         ": queue is broken"),
              1u);
    EXPECT_TRUE(event_types(subscriber).empty());
    EXPECT_TRUE(granted_paths().empty());
    EXPECT_EQ(watcher->hub()->descriptor_count(), 0u);
}

// The parent with a trailing slash is a different key, so removing it leaves the entry in place.
// Registering the same string twice keeps one entry with the later settings.
TEST_F(ParentPollingTest, RegistryKeysArePathsByteForByte) {
    register_parent(parent);
    register_parent(parent, true);  // replaces
    unregister_parent_directory(*watcher->parents(), parent.string() + "/");
    {
        std::lock_guard lock(watcher->parents()->mutex);
        ASSERT_EQ(watcher->parents()->entries.size(), 1u);
        EXPECT_TRUE(watcher->parents()->entries.begin()->second.recursive);
    }
    EXPECT_EQ(logs.count("[ParentWatcher] Registered parent directory for polling: " + parent.string()), 2u);
    unregister_parent_directory(*watcher->parents(), parent.string());
    // One line for two calls: removing the key that was not registered logs nothing of this kind.
    EXPECT_EQ(logs.count("[ParentWatcher] Removed parent directory: " + parent.string()), 1u);
}

TEST_F(ParentPollingTest, PollingRunsUntilTheWatcherStops) {
    register_parent(parent);
    start_parent_polling(watcher);
    fs::create_directories(parent / "later");
    ASSERT_TRUE(eventually([&] { return row_id(parent / "later") > 0; }));
    // Made after the first folder was found, so it takes a further pass to pick it up; this shows
    // that the loop goes on.
    fs::create_directories(parent / "after");
    ASSERT_TRUE(eventually([&] { return row_id(parent / "after") > 0; }));
    // TearDown stops the watcher once more, so stop() must bear being called twice.
    watcher->stop();
}

}  // namespace
}  // namespace mirrowdale::services
