// Recording a task's end while another connection holds the write lock of the queue's database:
// the worker tries again, so a lock that passes still ends the task; one that does not pass
// leaves the row "processing" for the next start to take back.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "db/pragma_customizer.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/start.hpp"
#include "services/task_queue/worker.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kFailedTry = "[TaskQueue] Recording the end of task #";

// The product's set-up, then no busy wait at all: a write that meets another writer's lock
// fails at once instead of after a minute.
class ImpatientCustomizer final : public db::ConnectionCustomizer {
public:
    std::string debug() const override { return "ImpatientCustomizer"; }
    db::Result<void> on_acquire(db::Connection& connection) const override {
        if (auto done = db::pragma_customizer_on_acquire(connection); !done) return done;
        return connection.exec("PRAGMA busy_timeout = 0");
    }
    void on_release(db::Connection connection) const override {
        db::pragma_customizer_on_release(std::move(connection));
    }
};

struct FinishRetryTest : QueueFixture {
    FinishRetryTest() {
        auto options = db::PoolOptions::library_db();
        options.customizer = std::make_shared<ImpatientCustomizer>();
        auto library = db::open_library(tmp.path(), "Local Library", options);
        EXPECT_TRUE(library.has_value()) << library.error();
        context.libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*library)));
        context.timings.finish_retry_pause = 1ms;
        blocker = db::Connection::open(tmp / "library.db").value();
        // The runner takes the lock, so the claim before it goes through and the end after it
        // meets the lock.
        use_runner(TaskType::Upload, [this](const TaskQueueContext&, const TaskRun&) -> asio::awaitable<TaskOutcome> {
            blocker.exec("BEGIN IMMEDIATE").value();
            locked = true;
            co_return TaskOutcome{};
        });
    }
    ~FinishRetryTest() override {
        if (observer) util::log::remove_observer(*observer);
        if (locked) (void)blocker.exec("ROLLBACK");
    }
    // Lets the lock go once the worker has reported `failures` failed tries.
    void unlock_after(int failures) {
        observer = util::log::add_observer([this, failures](util::log::Level, std::string_view, std::string_view line) {
            if (!line.starts_with(kFailedTry) || ++seen != failures) return;
            blocker.exec("ROLLBACK").value();
            locked = false;
        });
    }

    db::Connection blocker;
    bool locked = false;
    int seen = 0;
    std::optional<int> observer;
    mirrowdale::testing::LogCapture log;
};

TEST_F(FinishRetryTest, ALockThatPassesStillEndsTheTask) {
    unlock_after(2);
    auto id = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    auto r = run_sync(process_next_task(context));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(column(id, "status"), "completed");
    auto tries = log.tagged(kFailedTry);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[0].level, util::log::Level::Warn);
    EXPECT_NE(tries[0].message.find("(upload) failed (try 1/4): Internal error: Database error: "), std::string::npos)
        << tries[0].message;
    EXPECT_NE(tries[1].message.find("failed (try 2/4)"), std::string::npos) << tries[1].message;
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "task_completed");
}

TEST_F(FinishRetryTest, ALockThatStaysLeavesTheRowForTheNextStart) {
    auto id = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    auto r = run_sync(process_next_task(context));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Database error: ")) << r.error().message;
    EXPECT_EQ(log.count(kFailedTry), 3u);
    EXPECT_EQ(log.count(fmt::format("[TaskQueue] Could not record the end of task #{} (upload) in 4 tries: ", id)), 1u);
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "task_started");

    blocker.exec("ROLLBACK").value();
    locked = false;
    EXPECT_EQ(column(id, "status"), "processing");
    EXPECT_EQ(reset_stuck_tasks(context).value(), 1);
    EXPECT_EQ(column(id, "status"), "pending");
}

// A lock (or a full disk) that outlasts every try: the end is recorded later, while the program
// runs, so the row does not stay "processing" and block its directory's scans until a restart.
TEST_F(FinishRetryTest, AnEndThatCouldNotBeWrittenIsRecordedOnceTheTroublePasses) {
    asio::io_context io;
    context.executor = io.get_executor();
    context.handle->running = true;
    context.timings.finish_later_pause = 5ms;
    auto id = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    auto first = asio::co_spawn(io, process_next_task(context), asio::use_future);
    // The worker's own tries, then the ones made later.
    observer = util::log::add_observer([this](util::log::Level, std::string_view, std::string_view line) {
        if (line.starts_with("[TaskQueue] Could not record the end of task #")) {
            blocker.exec("ROLLBACK").value();
            locked = false;
        }
    });
    // Pending until the worker claims it, processing while its end cannot be written. The row
    // reads "completed" as soon as the late write commits, which is before the writer logs it and
    // publishes the event, so the wait is for the log line.
    const auto late = fmt::format("[TaskQueue] Recorded the end of task #{} (upload) late: completed", id);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log.count(late) == 0 && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::seconds(1));
    }
    io.stop();
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(first.get().has_value()) << "the worker itself gave up after its tries";
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_EQ(log.count(late), 1u);
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "task_completed");
    EXPECT_EQ(events[1].data["status"], "completed");
}

// The queue's data folder on a small file system that fills up while a task runs: its end cannot
// be written, and is once space comes back, with no restart.
struct FullDiskTest : QueueFixture {
    void SetUp() override {
        fs::create_directories(small);
        if (::mount("mirrowdale-small", small.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        auto library = db::open_library(small, "Local Library");
        ASSERT_TRUE(library.has_value()) << library.error();
        context.libraries =
            std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*library)));
    }
    void TearDown() override {
        context.libraries.reset();
        if (mounted) ::umount2(small.c_str(), MNT_DETACH);
    }
    // Fills the file system; the database's write-ahead log is emptied first, so the next write
    // needs new space.
    void fill() {
        auto connection = context.primary().pool.get().value();
        (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::ofstream filler(small / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
    }
    fs::path small = tmp / "small";
    bool mounted = false;
    mirrowdale::testing::LogCapture log;
};

TEST_F(FullDiskTest, TheEndOfATaskIsRecordedOnceSpaceComesBack) {
    context.timings.finish_tries = 2;
    context.timings.finish_retry_pause = 1ms;
    context.timings.finish_later_pause = 20ms;
    use_runner(TaskType::Upload, [this](const TaskQueueContext&, const TaskRun&) -> asio::awaitable<TaskOutcome> {
        fill();
        co_return TaskOutcome{};
    });
    auto status_of = [&](std::int64_t id) {
        auto connection = context.primary().pool.get().value();
        return connection->query_text(fmt::format("SELECT status FROM task_queue WHERE id = {}", id)).value_or("?");
    };
    std::int64_t id = 0;
    {
        auto connection = context.primary().pool.get().value();
        ASSERT_TRUE(connection->exec("INSERT INTO task_queue (task_type, payload) VALUES ('upload', '{}')"));
        id = connection->last_insert_rowid();
    }
    asio::io_context io;
    context.executor = io.get_executor();
    context.handle->running = true;
    auto first = asio::co_spawn(io, process_next_task(context), asio::use_future);
    while (first.wait_for(0s) != std::future_status::ready && io.run_one_for(10s)) {}
    auto r = first.get();
    ASSERT_FALSE(r.has_value()) << "the end was written on a full disk";
    EXPECT_NE(r.error().message.find("full"), std::string::npos) << r.error().message;
    EXPECT_EQ(status_of(id), "processing");

    fs::remove(small / "filler");
    // The row reads "completed" once the late write commits, a moment before the writer logs it.
    const auto late = fmt::format("[TaskQueue] Recorded the end of task #{} (upload) late: completed", id);
    while (log.count(late) == 0 && io.run_one_for(10s)) {}
    io.stop();
    EXPECT_EQ(status_of(id), "completed");
    EXPECT_EQ(log.count(late), 1u);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
