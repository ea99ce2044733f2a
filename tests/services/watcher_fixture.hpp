#pragma once
// Real libraries in a temp folder with watched directories, a running async runtime and a watcher
// with short waits, for the directory watcher tests. The task queue is a recorder of what was
// enqueued (it answers a fresh id, or nothing for an equal pending task, as the queue does).
// Changes on disk are made with the shell's own cp, mv and rm; the database is polled with a
// bounded wait.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/watch/directory_watcher.hpp"
#include "services/events/events.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::fixtures {

// One runtime for the whole test program: detached watcher tasks may outlive a test.
inline util::Runtime& test_runtime() {
    static util::Runtime* runtime = [] {
        auto* r = new util::Runtime(2);
        r->start();
        return r;
    }();
    return *runtime;
}

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct QueuedTask {
    std::string type;
    nlohmann::json payload;
    int priority;
};

// Answers a new id, or nothing when an equal task was queued before (the queue's duplicate test).
class RecordingQueue {
public:
    std::expected<std::optional<std::int64_t>, std::string> enqueue(std::string_view type, const nlohmann::json& payload,
                                                                    int priority) {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(std::string("queue is broken"));
        for (const auto& task : tasks_) {
            if (task.type == type && task.payload == payload) return std::optional<std::int64_t>();
        }
        tasks_.push_back({std::string(type), payload, priority});
        return std::optional<std::int64_t>(static_cast<std::int64_t>(tasks_.size()));
    }
    std::vector<QueuedTask> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }
    std::vector<QueuedTask> of_type(std::string_view type) const {
        std::vector<QueuedTask> out;
        for (auto& task : tasks()) {
            if (task.type == type) out.push_back(task);
        }
        return out;
    }
    void set_failing(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }

private:
    mutable std::mutex mutex_;
    std::vector<QueuedTask> tasks_;
    bool fail_ = false;
};

class WatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp / "lib");
        auto opened = db::open_library(tmp / "lib", "Primary");
        ASSERT_TRUE(opened) << opened.error();
        registry = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*opened)));

        auto ctx = std::make_shared<WatcherContext>();
        ctx->libraries = registry;
        ctx->events = make_event_bus();
        ctx->executor = test_runtime().executor();
        // Shared with the context: detached tasks may call these after the test has ended.
        ctx->enqueue_task = [queue = queue_](std::string_view type, const nlohmann::json& payload, int priority) {
            return queue->enqueue(type, payload, priority);
        };
        ctx->allow_asset_path = [grants = grants_](const std::string& path) {
            std::lock_guard lock(grants->mutex);
            grants->paths.push_back(path);
        };
        ctx->timings.settle = std::chrono::milliseconds(50);
        ctx->timings.recheck = std::chrono::milliseconds(50);
        ctx->timings.busy_retry_step = std::chrono::milliseconds(10);
        ctx->timings.parent_poll = std::chrono::milliseconds(50);
        ctx->timings.move_pairing = std::chrono::milliseconds(100);
        adjust(*ctx);
        context = ctx;
        watcher = DirectoryWatcher::create(context);
        ASSERT_NE(watcher->hub(), nullptr) << watcher->hub_error();
    }

    void TearDown() override {
        if (watcher) watcher->stop();
        // Tasks still on their way would outlive the test's folders (and, at the end of the
        // program, its statics).
        EXPECT_TRUE(eventually([&] { return context->tasks_in_flight->load() == 0; }));
    }

    // A test's own waits or hooks, before the watcher is made.
    virtual void adjust(WatcherContext&) {}

    db::LibraryRef primary() const { return registry->primary(); }

    // A second library folder, mounted in the registry.
    db::LibraryRef mount_library(const std::string& folder) {
        std::filesystem::create_directories(tmp / folder);
        auto opened = db::open_library(tmp / folder, folder);
        EXPECT_TRUE(opened) << opened.error();
        std::string uuid = registry->register_library(std::move(*opened));
        return registry->get_library(uuid);
    }

    std::int64_t add_directory(const db::LibraryRef& library, const std::filesystem::path& path, bool recursive = true,
                               bool enabled = true, const std::optional<std::string>& parent = std::nullopt) {
        auto conn = library->pool.get();
        EXPECT_TRUE(conn) << conn.error();
        auto st = conn->get().prepare(
            "INSERT INTO watch_directories (path, name, recursive, enabled, parent_path) VALUES (?1, ?2, ?3, ?4, ?5)");
        EXPECT_TRUE(st) << st.error();
        (void)st->bind(1, path.string());
        (void)st->bind(2, path.filename().string());
        (void)st->bind(3, recursive ? 1 : 0);
        (void)st->bind(4, enabled ? 1 : 0);
        if (parent) {
            (void)st->bind(5, *parent);
        } else {
            (void)st->bind_null(5);
        }
        auto done = st->run();
        EXPECT_TRUE(done) << done.error();
        return conn->get().last_insert_rowid();
    }

    void exec_main(const db::LibraryRef& library, const std::string& sql) {
        auto conn = library->pool.get();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::int64_t main_int(const db::LibraryRef& library, const std::string& sql) {
        auto conn = library->pool.get();
        if (!conn) return -1;
        return conn->get().query_int64(sql).value_or(-1);
    }

    // Reads from the directory database through a pooled connection; -1 on failure.
    std::int64_t dir_int(const db::LibraryRef& library, std::int64_t id, const std::string& sql) {
        auto pool = db::get_directory_db(library->directory_dbs, id);
        if (!pool) return -1;
        auto conn = pool->get();
        if (!conn) return -1;
        return conn->get().query_int64(sql).value_or(-1);
    }

    std::string dir_text(const db::LibraryRef& library, std::int64_t id, const std::string& sql) {
        auto pool = db::get_directory_db(library->directory_dbs, id);
        if (!pool) return "";
        auto conn = pool->get();
        if (!conn) return "";
        return conn->get().query_text(sql).value_or("");
    }

    void dir_exec(const db::LibraryRef& library, std::int64_t id, const std::string& sql) {
        auto pool = db::get_directory_db(library->directory_dbs, id);
        ASSERT_TRUE(pool);
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    std::int64_t files_at(const db::LibraryRef& library, std::int64_t id, const std::filesystem::path& path) {
        return dir_int(library, id,
                       "SELECT COUNT(*) FROM image_files WHERE original_path = '" + path.string() + "'");
    }

    // Waits until the directory database holds a reference for `path` (or none, with want 0).
    bool wait_for_file(const db::LibraryRef& library, std::int64_t id, const std::filesystem::path& path,
                       std::int64_t want = 1) {
        return eventually([&] { return files_at(library, id, path) == want; });
    }

    std::vector<std::string> granted_paths() {
        std::lock_guard lock(grants_->mutex);
        return grants_->paths;
    }

    mirrowdale::testing::TempDir tmp{"mirrowdale-watcher"};
    mirrowdale::testing::LogCapture logs;
    std::shared_ptr<db::LibraryRegistry> registry;
    struct Grants {
        std::mutex mutex;
        std::vector<std::string> paths;
    };
    std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
    std::shared_ptr<Grants> grants_ = std::make_shared<Grants>();
    RecordingQueue& queue = *queue_;
    std::shared_ptr<const WatcherContext> context;
    std::shared_ptr<DirectoryWatcher> watcher;
};

// Pictures made once per test program with ffmpeg's pattern source, each of its own content.
inline std::filesystem::path sample_picture(int n) {
    static mirrowdale::testing::TempDir* folder = new mirrowdale::testing::TempDir("mirrowdale-watcher-samples");
    auto path = folder->path() / ("sample" + std::to_string(n) + ".png");
    if (!std::filesystem::exists(path)) {
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc=size=" + std::to_string(32 + n) +
                          "x32' -frames:v 1 '" + path.string() + "' </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return path;
}

}  // namespace mirrowdale::services::fixtures
