// The children of a parent folder, removed by the user, with the real watcher polling the parent:
// a removed child stays removed until the user adds it again by hand, and a removed directory
// leaves nothing of itself beside the directory databases.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "routes/directories/care_fixture.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/parent_polling.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "support/live_watcher.hpp"

namespace mirrowdale::routes::directories {
namespace {

class ParentChildren : public DirectoryCareTest {
protected:
    // Adds the parent folder and answers the ids of its children by folder name.
    std::map<std::string, std::int64_t> add_parent(const fs::path& parent) {
        auto added = send("POST", "/api/directories/add-parent", json{{"path", parent.string()}});
        EXPECT_EQ(added.status, 200u) << added.text;
        std::map<std::string, std::int64_t> ids;
        for (const auto& a : added.body["added"]) ids[a["name"]] = a["id"].get<std::int64_t>();
        return ids;
    }
    std::int64_t rows_at(const fs::path& path) {
        return main_db()
            ->query_int64(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE path = '{}'", path.string()))
            .value();
    }
    fs::path device_file(std::int64_t id) { return server.data_dir() / "directories" / fmt::format("{}.device", id); }
    std::int64_t rows_below(const fs::path& parent) {
        return main_db()
            ->query_int64(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE path LIKE '{}/%'", parent.string()))
            .value();
    }
};

// Holds the scans the polling queues for one folder until the test lets them go, and says when the
// first one arrived: a pass stands still there, between adding that folder and the rest of its
// parent.
class HeldScans {
public:
    explicit HeldScans(fs::path folder) : folder_(std::move(folder)) {}

    services::EnqueueTask queue() {
        return [this](std::string_view, const json& payload, int) {
            if (payload.value("directory_path", "") == folder_.string()) {
                std::unique_lock lock(mutex_);
                arrived_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
            return std::expected<std::optional<std::int64_t>, std::string>(std::optional<std::int64_t>());
        };
    }
    bool arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    fs::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

TEST_F(ParentChildren, ARemovedChildStaysRemovedUntilItIsAddedByHand) {
    const auto parent = fs::canonical(media.path()) / "parent";
    for (auto name : {"sub1", "sub2"}) fs::create_directories(parent / name);
    testing::LiveWatcher watcher(server.state());
    auto ids = add_parent(parent);
    ASSERT_EQ(ids.size(), 2u);

    auto deleted = send("DELETE", fmt::format("/api/directories/{}", ids["sub2"]));
    ASSERT_EQ(deleted.status, 200u) << deleted.text;
    EXPECT_EQ(deleted.body["deleted"], 1);
    // A pass over the parent after the removal shows in the folder it adds.
    fs::create_directories(parent / "sub3");
    ASSERT_TRUE(testing::wait_until([&] { return rows_at(parent / "sub3") == 1; }));
    fs::create_directories(parent / "sub4");
    ASSERT_TRUE(testing::wait_until([&] { return rows_at(parent / "sub4") == 1; }));
    EXPECT_EQ(rows_at(parent / "sub2"), 0);
    EXPECT_TRUE(services::is_removed_subfolder(library(), parent.string(), (parent / "sub2").string()));

    // Added by hand it is back, and the parent no longer holds it as removed.
    auto again = send("POST", "/api/directories", json{{"path", (parent / "sub2").string()}});
    ASSERT_EQ(again.status, 200u) << again.text;
    EXPECT_EQ(rows_at(parent / "sub2"), 1);
    EXPECT_FALSE(services::is_removed_subfolder(library(), parent.string(), (parent / "sub2").string()));
}

TEST_F(ParentChildren, AChildIsRememberedAsRemovedBeforeItsRowGoes) {
    const auto parent = fs::canonical(media.path()) / "parent";
    for (auto name : {"sub1", "sub2"}) fs::create_directories(parent / name);
    auto ids = add_parent(parent);
    ASSERT_EQ(ids.size(), 2u);

    // With library.db's writer held, the removal stands still where the row is about to go: a
    // pass of the parent's polling at that moment must already find the folder removed.
    auto writer = main_db();
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    std::optional<Reply> deleted;
    std::thread removal([&] { deleted = send("DELETE", fmt::format("/api/directories/{}", ids["sub2"])); });
    const bool remembered = testing::wait_until(
        [&] { return services::is_removed_subfolder(library(), parent.string(), (parent / "sub2").string()); },
        std::chrono::seconds(20));
    EXPECT_EQ(rows_at(parent / "sub2"), 1);
    EXPECT_TRUE(writer->exec("ROLLBACK"));
    removal.join();
    EXPECT_TRUE(remembered) << "the row can go while the folder is not yet remembered as removed";
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200u) << deleted->text;
    EXPECT_EQ(rows_at(parent / "sub2"), 0);
    EXPECT_TRUE(services::is_removed_subfolder(library(), parent.string(), (parent / "sub2").string()));
}

TEST_F(ParentChildren, ARemovedParentGainsNothingFromAPassUnderWay) {
    const auto parent = fs::canonical(media.path()) / "parent";
    for (auto name : {"a", "b"}) fs::create_directories(parent / name);
    HeldScans held(parent / "new");
    std::optional<testing::LiveWatcher> watcher(std::in_place, server.state(), held.queue());
    auto service = server.state()->directory_watcher.get();
    ASSERT_EQ(add_parent(parent).size(), 2u);

    // A pass finds a new folder and stands still in its scan; the parent is removed meanwhile.
    fs::create_directories(parent / "new");
    if (!held.arrived()) {
        held.release();
        FAIL() << "the polling did not add " << (parent / "new");
    }
    std::optional<Reply> removed;
    std::thread removal([&] {
        removed =
            send("DELETE", "/api/directories/parents", json{{"path", parent.string()}, {"remove_children", true}});
    });
    const bool unregistered = testing::wait_until([&] {
        std::lock_guard lock(service->parents()->mutex);
        return !service->parents()->entries.contains(parent.string());
    });
    held.release();
    removal.join();
    watcher.reset();  // every pass has ended

    ASSERT_TRUE(unregistered);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200u) << removed->text;
    EXPECT_EQ(removed->body["removed"], 3) << removed->text;  // the pass's folder too
    EXPECT_EQ(rows_below(parent), 0);
    std::lock_guard lock(service->watches()->mutex);
    EXPECT_TRUE(service->watches()->entries.empty()) << "a removed directory is still watched";
}

TEST_F(ParentChildren, RemovedDirectoriesLeaveNoDeviceRecordBehind) {
    const auto parent = fs::canonical(media.path()) / "parent";
    for (auto name : {"a", "b", "c"}) fs::create_directories(parent / name);
    auto ids = add_parent(parent);
    ASSERT_EQ(ids.size(), 3u);
    auto alone = add_directory(media.path() / "alone");
    for (auto id : {ids["a"], ids["b"], ids["c"], alone}) {
        services::record_root_device(library(), id);  // as the first scan does
        ASSERT_TRUE(fs::exists(device_file(id))) << id;
    }

    ASSERT_EQ(send("DELETE", fmt::format("/api/directories/{}", alone)).status, 200u);
    EXPECT_FALSE(fs::exists(device_file(alone)));
    ASSERT_EQ(send("POST", "/api/directories/bulk-delete", json{{"directory_ids", {ids["a"]}}}).status, 200u);
    EXPECT_FALSE(fs::exists(device_file(ids["a"])));
    auto removed =
        send("DELETE", "/api/directories/parents", json{{"path", parent.string()}, {"remove_children", true}});
    ASSERT_EQ(removed.status, 200u) << removed.text;
    EXPECT_EQ(removed.body["removed"], 2);
    for (auto id : {ids["b"], ids["c"]}) EXPECT_FALSE(fs::exists(device_file(id))) << id;
    // The parent is gone: nothing removed from it is remembered any more.
    EXPECT_FALSE(services::is_removed_subfolder(library(), parent.string(), (parent / "a").string()));
}

}  // namespace
}  // namespace mirrowdale::routes::directories
