// Recording a task's end while another connection holds the write lock of the queue's database:
// the worker tries again, so a lock that passes still ends the task; one that does not pass
// leaves the row "processing" for the next start to take back.

#include <gtest/gtest.h>

#include <memory>

#include "db/pragma_customizer.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/start.hpp"
#include "services/task_queue/worker.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
