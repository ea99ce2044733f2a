// Workers on a real runtime: cancelling a task while it runs, pausing, and stopping.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "services/task_queue/cancel.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/worker.hpp"
#include "support/log_capture.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using namespace std::chrono_literals;
using util::json;

struct WorkerLoopTest : QueueFixture {
    WorkerLoopTest() {
        runtime.start();
        context.executor = runtime.executor();
        context.timings = {20ms, 20ms, 20ms};
    }
    ~WorkerLoopTest() override {
        context.handle->running = false;
        // A wake-up given while the worker is between claims is lost, so keep giving them.
        while (log.count("[TaskQueue] Worker 0 stopped") == 0) {
            context.handle->wakeup.notify_all();
            std::this_thread::sleep_for(5ms);
        }
        runtime.stop();
    }
    void start_worker() {
        context.handle->running = true;
        asio::co_spawn(runtime.executor(), task_worker_loop(context, 0), asio::detached);
    }
    // Waits (without a time limit of its own: ctest's limit ends a hang) for an event of `type`.
    SentEvent wait_for_event(std::string_view type) {
        for (;;) {
            for (auto& e : take_events()) {
                seen.push_back(e);
                if (e.type == type) return e;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    mirrowdale::testing::LogCapture log;
    util::Runtime runtime{2};
    std::vector<SentEvent> seen;
};

// Runs until its token is set, looking every few milliseconds.
asio::awaitable<TaskOutcome> until_cancelled(const TaskQueueContext&, const TaskRun& run) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!run.token.is_cancelled()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(util::ApiError::internal("stopped early"));
}

TEST_F(WorkerLoopTest, CancellingARunningTaskStopsItAndLeavesItCancelled) {
    use_runner(TaskType::Upload, until_cancelled);
    start_worker();
    auto id = enqueue_task(context, TaskType::Upload, json{{"directory_id", 2}}, 0).value().value();
    auto started = wait_for_event("task_started");
    EXPECT_EQ(started.data["task_id"], id);
    while (!context.handle->cancel_tokens.find(id)) std::this_thread::sleep_for(1ms);

    auto previous = cancel_queued_task(context, id);
    ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
    EXPECT_EQ(*previous, "processing");

    auto closing = wait_for_event("task_updated");
    EXPECT_EQ(closing.data["status"], "cancelled");
    EXPECT_EQ(column(id, "status"), "cancelled");
    // The claim counted the run; the cancel wrote the row's end, which the worker leaves as it is.
    EXPECT_EQ(column(id, "attempts"), "1");
    EXPECT_EQ(column(id, "error_message"), "NULL");
    EXPECT_EQ(context.handle->cancel_tokens.size(), 0u);

    auto again = cancel_queued_task(context, id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), fmt::format("Bad request: Task {} is already cancelled", id));
    EXPECT_EQ(cancel_queued_task(context, 999).error().to_string(), "Not found: Task 999 not found");
}

TEST_F(WorkerLoopTest, APausedQueueClaimsNothingUntilResumed) {
    use_runner(TaskType::Upload, answering(TaskOutcome{}));
    context.handle->paused = true;
    start_worker();
    auto id = enqueue_task(context, TaskType::Upload, json::object(), 0).value().value();
    // Several pause polls pass without a claim.
    while (log.count("[TaskQueue] Worker 0 started") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(column(id, "status"), "pending");
    context.handle->paused = false;
    wait_for_event("task_completed");
    EXPECT_EQ(column(id, "status"), "completed");
}

TEST_F(WorkerLoopTest, AWaitingTaskIsPickedUpByTheWakeUpOfItsEnqueue) {
    context.timings.idle_wait = std::chrono::hours(1);
    use_runner(TaskType::Upload, answering(TaskOutcome{}));
    start_worker();
    while (context.handle->wakeup.waiting() == 0) std::this_thread::sleep_for(1ms);
    enqueue_task(context, TaskType::Upload, json::object(), 0).value();
    wait_for_event("task_completed");
    // The worker can stop only once it is woken, as the fixture does.
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
