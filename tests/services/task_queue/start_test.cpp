// Starting the queue: the worker-count rule and the reset of rows a crash left running.

#include <gtest/gtest.h>

#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/start.hpp"
#include "support/log_capture.hpp"
#include "util/runtime.hpp"

#include <thread>

namespace mirrowdale::services::task_queue::testing {
namespace {

// The first test checks decide_worker_count as a plain function over a table of inputs. The second
// runs start_task_queue on a real two-thread runtime against the fixture's database, and follows a
// row from "processing" through the reset to "completed". The started workers live on that
// runtime, so they have to be told to stop and be seen to end before it is stopped.
TEST(WorkerCount, FollowsTheVariableThenTheSettingThenTheProcessors) {
    struct Case {
        std::optional<std::string> env, setting;
        std::optional<unsigned> processors;
        std::size_t expected;
    };
    // Without a usable variable or setting the count is half the processors, but at least 2: 12
    // gives 6, 1 gives 2. A value that does not parse falls through to the next source, so "-2"
    // with setting "6" gives 6, while an explicit "0" is raised to 1.
    const std::vector<Case> cases{
        {"3", std::nullopt, 8, 3},
        {"0", std::nullopt, 8, 1},
        {"+4", std::nullopt, 8, 4},
        {"-2", std::nullopt, 8, 4},
        {"2.5", std::nullopt, 8, 4},
        {"", std::nullopt, 8, 4},
        {" 3", std::nullopt, 8, 4},
        {"99999999999999999999999", std::nullopt, 8, 4},
        {"-2", "6", 8, 6},
        {std::nullopt, "0", 8, 1},
        {std::nullopt, "x", 8, 4},
        {std::nullopt, std::nullopt, 4, 2},
        {std::nullopt, std::nullopt, 2, 2},
        {std::nullopt, std::nullopt, 1, 2},
        {std::nullopt, std::nullopt, 12, 6},
        {std::nullopt, std::nullopt, std::nullopt, 2},
        {std::to_string(kMaxWorkers), std::nullopt, 8, kMaxWorkers},
        {"1000000", std::nullopt, 8, kMaxWorkers},
        {std::nullopt, std::nullopt, 1024, kMaxWorkers},
    };
    for (const auto& c : cases) {
        // A new capture per case keeps the log counts from adding up.
        mirrowdale::testing::LogCapture log;
        EXPECT_EQ(decide_worker_count({c.env, c.setting, c.processors}), c.expected)
            << c.env.value_or("<unset>") << " / " << c.setting.value_or("<none>");
        // The line is logged only when a count was cut down to kMaxWorkers, not when exactly that
        // many were asked for.
        EXPECT_EQ(log.count("[TaskQueue] Worker count "), c.expected == kMaxWorkers && c.env != std::to_string(kMaxWorkers) ? 1u : 0u);
    }
}

struct StartTest : QueueFixture {};

TEST_F(StartTest, RowsLeftRunningArePendingAgainAndASecondStartOnlyWarns) {
    mirrowdale::testing::LogCapture log;
    auto stuck = insert_row("upload", "{}", 0, "2026-03-01 10:00:00", "2026-03-01 10:00:05", "processing");
    // A finished row must stay out of the reset, which is why the log speaks of 1 task.
    insert_row("upload", "{}", 0, "2026-03-01 10:00:00", std::nullopt, "completed");
    use_runner(TaskType::Upload, answering(TaskOutcome{}));

    util::Runtime runtime(2);
    runtime.start();
    context.executor = runtime.executor();
    context.timings.idle_wait = std::chrono::milliseconds(50);
    // Set before the start, since the variable goes ahead of the setting and the processors.
    setenv("MIRROWDALE_TASK_QUEUE_WORKERS", "2", 1);
    auto started = asio::co_spawn(runtime.executor(), start_task_queue(context), asio::use_future);
    started.get();
    EXPECT_EQ(log.count("[TaskQueue] Reset 1 stuck tasks to pending"), 1u);
    EXPECT_EQ(log.count("[TaskQueue] Starting 2 worker(s)"), 1u);

    asio::co_spawn(runtime.executor(), start_task_queue(context), asio::use_future).get();
    EXPECT_EQ(log.count("[TaskQueue] Already running"), 1u);

    // The reset row is worked by the started workers; then they stop when told.
    while (column(stuck, "status") != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context.handle->running = false;
    while (log.count("[TaskQueue] Worker ") < 4) {
        // Notified on each round, so a worker that was busy during one call is reached by a later
        // one.
        context.handle->wakeup.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsetenv("MIRROWDALE_TASK_QUEUE_WORKERS");
    runtime.stop();
    EXPECT_EQ(log.count("[TaskQueue] Worker 0 stopped") + log.count("[TaskQueue] Worker 1 stopped"), 2u);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
