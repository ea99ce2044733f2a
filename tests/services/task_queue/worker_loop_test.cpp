// Workers on a real runtime: cancelling a task while it runs, pausing, and stopping.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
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
        bool stopped = eventually([&] {
            context.handle->wakeup.notify_all();
            return log.count("[TaskQueue] Worker 0 stopped") > 0;
        });
        EXPECT_TRUE(stopped) << "the worker did not stop";
        runtime.stop();
    }
    void start_worker() {
        context.handle->running = true;
        asio::co_spawn(runtime.executor(), task_worker_loop(context, 0), asio::detached);
    }
    // Whether `done` came true within a bound far beyond any healthy run: a hang fails the test
    // instead of holding it until ctest's limit.
    template <class F>
    static bool eventually(F done) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The first event of `type` sent since the last look, or nothing when none comes (see `eventually`).
    std::optional<SentEvent> wait_for_event(std::string_view type) {
        std::optional<SentEvent> found;
        eventually([&] {
            for (auto& e : take_events()) {
                seen.push_back(e);
                if (!found && e.type == type) found = e;
            }
            return found.has_value();
        });
        return found;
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
    ASSERT_TRUE(started);
    EXPECT_EQ(started->data["task_id"], id);
    ASSERT_TRUE(eventually([&] { return context.handle->cancel_tokens.find(id).has_value(); }));

    auto previous = cancel_queued_task(context, id);
    ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
    EXPECT_EQ(*previous, "processing");

    auto closing = wait_for_event("task_updated");
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->data["status"], "cancelled");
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
    ASSERT_TRUE(eventually([&] { return log.count("[TaskQueue] Worker 0 started") > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(column(id, "status"), "pending");
    context.handle->paused = false;
    ASSERT_TRUE(wait_for_event("task_completed"));
    EXPECT_EQ(column(id, "status"), "completed");
}

TEST_F(WorkerLoopTest, AWaitingTaskIsPickedUpByTheWakeUpOfItsEnqueue) {
    context.timings.idle_wait = std::chrono::hours(1);
    use_runner(TaskType::Upload, answering(TaskOutcome{}));
    start_worker();
    ASSERT_TRUE(eventually([&] { return context.handle->wakeup.waiting() > 0; })) << "the worker never came to rest";
    auto id = enqueue_task(context, TaskType::Upload, json::object(), 0).value().value();
    // The worker rests for an hour: only the enqueue's wake-up brings it to the task in time.
    auto completed = wait_for_event("task_completed");
    ASSERT_TRUE(completed) << "the enqueue did not wake the resting worker";
    EXPECT_EQ(completed->data["task_id"], id);
    EXPECT_EQ(column(id, "status"), "completed");
    // The worker can stop only once it is woken, as the fixture does.
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
