// Claiming and the recording of outcomes, driven one iteration at a time with a hand-moved clock.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "services/task_queue/claim.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/finish.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/start.hpp"
#include "services/task_queue/worker.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using util::ApiError;
using std::chrono::seconds;

// The inherited context keeps its clock at 12:00:00 until a test advances it, so whether a row is
// due depends on the times given at insertion. Each test puts rows in, claims them without running
// any task, and reads the columns back.
struct ClaimTest : QueueFixture {
    // Drains the queue and returns the ids in the order of the claims. Each claim moves its row to
    // processing, so the loop ends when the claim yields an empty optional. A claim that fails
    // with an error throws from value() and so cannot pass for an empty queue.
    std::vector<std::int64_t> claim_all() {
        std::vector<std::int64_t> ids;
        while (auto task = claim_next_task(context).value()) ids.push_back(task->id);
        return ids;
    }
};

TEST_F(ClaimTest, HighestPriorityFirstThenWhateverBecameDueFirstThenAge) {
    // Priority outweighs age: this row is older than high_new but comes last, because its priority
    // is 0 against 5.
    auto low_old = insert_row("upload", "{}", 0, "2026-03-01 10:00:00");
    auto high_new = insert_row("upload", "{}", 5, "2026-03-01 11:00:00");
    auto high_old = insert_row("upload", "{}", 5, "2026-03-01 09:00:00");
    // Created first but retried: its next attempt time is what counts, and it is later.
    auto high_retried = insert_row("upload", "{}", 5, "2026-03-01 08:00:00", "2026-03-01 11:30:00");
    // Due one second after the fixture's clock. Its priority of 900 must not help it before then.
    auto not_due = insert_row("upload", "{}", 900, "2026-03-01 07:00:00", "2026-03-01 12:00:01");
    // This row would be claimed first if the claim looked at priority and due time without the
    // status.
    insert_row("upload", "{}", 900, "2026-03-01 07:00:00", std::nullopt, "failed");

    // Among the three rows of priority 5 the due times are 09:00, 11:00 and 11:30. A row without a
    // next attempt time counts as due from its creation.
    EXPECT_EQ(claim_all(), (std::vector{high_old, high_new, high_retried, low_old}));
    EXPECT_EQ(column(not_due, "status"), "pending");
    EXPECT_EQ(column(high_old, "status"), "processing");
    EXPECT_EQ(column(high_old, "started_at"), "2026-03-01 12:00:00");

    // The clock now reads exactly 12:00:01, the row's next attempt time, so a row is due at that
    // very second and not one later.
    clock.advance(seconds(1));
    EXPECT_EQ(claim_all(), std::vector{not_due});
}

TEST_F(ClaimTest, RacingWorkersNeverClaimOneRowTwice) {
    constexpr int kRows = 300;
    // The remainder spreads the rows over priorities 0 to 6, about 43 to each. All share one
    // creation time, so the threads meet many ties and compete for the same front row.
    for (int i = 0; i < kRows; ++i) insert_row("upload", "{}", i % 7, "2026-03-01 10:00:00");
    // Sized before the threads start, because each thread keeps a reference to its own element.
    // With one vector per thread the pushes need no lock.
    std::vector<std::vector<std::int64_t>> claimed(4);
    std::vector<std::thread> threads;
    for (auto& mine : claimed)
        threads.emplace_back([this, &mine] {
            // Two levels are tested here: the outer result is a failed claim, the inner optional
            // an empty queue, and both end the thread. value() is avoided because an exception
            // leaving a thread function would terminate the whole test program.
            while (auto task = claim_next_task(context)) {
                if (!*task) break;
                mine.push_back((*task)->id);
            }
        });
    for (auto& t : threads) t.join();
    // A multiset keeps repeated ids. A row claimed by two threads would make it larger than the
    // set built from it below, while a lost row would leave it short of 300.
    std::multiset<std::int64_t> all;
    for (auto& mine : claimed) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size());
    EXPECT_EQ(count_rows("status = 'processing'"), kRows);
}

// Imports that come in while a directory's completion pass runs join one pass waiting behind it,
// which no worker takes before the running one is done; other directories' passes go on.
TEST_F(ClaimTest, OneCompletionPassPerDirectoryRunsAtATime) {
    // Yields the id of the new row, or an empty optional when the request joined a pass that is
    // already waiting.
    auto completion = [&](std::int64_t directory) {
        return enqueue_task(context, TaskType::CompleteDirectoryImports,
                            util::json{{"directory_id", directory}, {"library_id", context.primary().uuid}}, 200)
            .value();
    };
    auto running = completion(1);
    ASSERT_TRUE(running);
    // Claiming moves the first pass to processing, which is what makes the next request for
    // directory 1 a new row instead of a duplicate.
    ASSERT_EQ(claim_all(), std::vector{*running});
    auto waiting = completion(1);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(completion(1)) << "a third import joins the pass that waits";
    auto other = completion(2);
    ASSERT_TRUE(other);

    // Both waiting rows have the same priority and are due, and the one for directory 1 was queued
    // first. That it is passed over therefore comes from the running pass and not from the
    // ordering.
    EXPECT_EQ(claim_all(), std::vector{*other});
    EXPECT_EQ(column(*waiting, "status"), "pending");
    // Stands in for the end of the first pass. The status alone releases the waiting row; no
    // worker has to report anything.
    ASSERT_TRUE(sql().exec(fmt::format("UPDATE task_queue SET status = 'completed' WHERE id = {}", *running)));
    EXPECT_EQ(claim_all(), std::vector{*waiting});
}

// A run that never ends (the process died under it) still uses up an attempt: the start after the
// third such run fails the task instead of handing it to a worker again.
TEST_F(ClaimTest, ARunThatTookTheProcessDownCountsAndTheThirdFailsTheTask) {
    mirrowdale::testing::LogCapture log;
    auto id = insert_row("scan_directory", R"({"directory_id":1})", 300, "2026-03-01 11:00:00");
    // In runs 1 and 2 the reset puts one row back and returns 1. In run 3 the row has used its
    // attempts, so it is failed and the number of rows put back is 0.
    for (int run = 1; run <= 3; ++run) {
        auto task = claim_next_task(context).value();
        ASSERT_TRUE(task) << "run " << run;
        // The claim counts the attempt before the work starts, which is how a run that never
        // reports still counts. The returned task holds the number from before: on the first run
        // it says 0 while the column already says 1.
        EXPECT_EQ(task->attempts, run - 1);
        EXPECT_EQ(column(id, "attempts"), std::to_string(run));
        // The process dies here; the next start takes the row back.
        EXPECT_EQ(reset_stuck_tasks(context).value(), run < 3 ? 1 : 0);
    }
    EXPECT_EQ(column(id, "status"), "failed");
    EXPECT_EQ(column(id, "error_message"),
              "Internal error: The task was interrupted in each of its 3 attempts; the program stopped while it ran");
    // A row failed at start-up is closed like one whose last run failed: it gets a completion time
    // and can no longer be claimed.
    EXPECT_NE(column(id, "completed_at"), "NULL");
    EXPECT_FALSE(claim_next_task(context).value());
    EXPECT_EQ(log.tagged("[TaskQueue] Failed 1 task(s) that were interrupted").size(), 1u);
}

// Each iteration goes the whole way: claim a row, hand it to the runner set by use_runner, record
// the outcome and send the events. Tests read the result from the row's columns and from
// take_events().
struct IterationTest : QueueFixture {
    // True means that a task was taken, even if its run failed; false means that nothing was due.
    // An error of the iteration itself is reported as a test failure. The message may call
    // r.error() because it is built only when the expectation fails.
    bool iterate() {
        auto r = run_sync(process_next_task(context));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(false);
    }
};

TEST_F(IterationTest, FailuresRetryAfterOneThenTwoSecondsThenFailForGood) {
    mirrowdale::testing::LogCapture log;
    // Shared with the runner, so the test can still read the number of runs after handing the
    // runner over.
    auto runs = std::make_shared<int>(0);
    use_runner(TaskType::Upload, answering(std::unexpected(ApiError::internal("disk on fire")), runs));
    auto id = insert_row("upload", R"({"directory_id":4,"library_id":"primary"})", 0, "2026-03-01 11:00:00");

    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(id, "status"), "pending");
    EXPECT_EQ(column(id, "attempts"), "1");
    // The first failure at 12:00:00 sets a delay of one second. The start time is cleared, since
    // the row is waiting again and no longer running.
    EXPECT_EQ(column(id, "next_attempt_at"), "2026-03-01 12:00:01");
    EXPECT_EQ(column(id, "started_at"), "NULL");
    EXPECT_EQ(column(id, "error_message"), "Internal error: disk on fire");
    EXPECT_FALSE(iterate()) << "not due before its second";

    clock.advance(seconds(1));
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(id, "attempts"), "2");
    // The second run takes place at 12:00:01 and its failure adds two seconds, which gives
    // 12:00:03.
    EXPECT_EQ(column(id, "next_attempt_at"), "2026-03-01 12:00:03");
    clock.advance(seconds(1));
    // At 12:00:02 the retry is still one second away.
    EXPECT_FALSE(iterate());
    clock.advance(seconds(1));
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(id, "status"), "failed");
    EXPECT_EQ(column(id, "attempts"), "3");
    // The third failure leaves no further attempt to plan, so the next attempt time is emptied and
    // the completion time is set to the clock of this run.
    EXPECT_EQ(column(id, "next_attempt_at"), "NULL");
    EXPECT_EQ(column(id, "completed_at"), "2026-03-01 12:00:03");
    clock.advance(seconds(60));
    EXPECT_FALSE(iterate());
    EXPECT_EQ(*runs, 3);

    auto retries = log.tagged("[TaskQueue] Task #");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[0].message, fmt::format("[TaskQueue] Task #{} (upload) failed (attempt 1/3), retrying in 1s: "
                                              "Internal error: disk on fire", id));
    EXPECT_EQ(retries[1].message, fmt::format("[TaskQueue] Task #{} (upload) failed (attempt 2/3), retrying in 2s: "
                                              "Internal error: disk on fire", id));
    EXPECT_EQ(retries[2].message, fmt::format("[TaskQueue] Task #{} (upload) permanently failed after 3 attempts: "
                                              "Internal error: disk on fire", id));

    // Start events are left out, so one closing event per run remains. A planned retry and the
    // final failure are both announced as task_updated and differ in their status.
    std::vector<std::string> closing;
    for (auto& e : take_events())
        if (e.type != "task_started") closing.push_back(e.type + ":" + e.data["status"].get<std::string>());
    EXPECT_EQ(closing, (std::vector<std::string>{"task_updated:pending", "task_updated:pending", "task_updated:failed"}));
}

TEST_F(IterationTest, SuccessCompletesAndAnnouncesTheFiveKeys) {
    use_runner(TaskType::Upload, answering(TaskOutcome{}));
    auto id = insert_row("upload", R"({"directory_id":7,"library_id":"primary"})", 0, "2026-03-01 11:00:00");
    // Makes the row look as if two earlier runs had failed, so that the old message and the count
    // are there for a success to deal with.
    sql().exec(fmt::format("UPDATE task_queue SET error_message = 'old', attempts = 2 WHERE id = {}", id)).value();
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_EQ(column(id, "error_message"), "NULL");
    // The claim raises the count from 2 to 3 and the success takes that one back, so only runs
    // that did not succeed stay counted.
    EXPECT_EQ(column(id, "attempts"), "2");
    auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "task_started");
    EXPECT_EQ(events[0].data, (util::json{{"task_id", id}, {"task_type", "upload"}}));
    EXPECT_EQ(events[1].type, "task_completed");
    // The comparison covers the whole object, so an additional key in the event would fail it just
    // like a missing one.
    EXPECT_EQ(events[1].data, (util::json{{"task_id", id}, {"task_type", "upload"}, {"status", "completed"},
                                          {"directory_id", 7}, {"library_id", "primary"}}));
}

TEST_F(IterationTest, EventsCarryOnlyRealIntegersAndTexts) {
    use_runner(TaskType::Upload, answering(TaskOutcome{}));
    struct Case {
        std::string payload;
        util::json directory_id, library_id;
    };
    // Neither 7.0 nor the text "7" is an integer, and 3 is no text. The long number is the largest
    // unsigned 64-bit value and does not fit a signed id. The last two payloads are no objects, so
    // they have no members to read.
    std::vector<Case> cases{
        {R"({"directory_id":7.0})", nullptr, nullptr},
        {R"({"directory_id":"7","library_id":3})", nullptr, nullptr},
        {R"({"directory_id":18446744073709551615})", nullptr, nullptr},
        {"not json", nullptr, nullptr},
        {R"([7])", nullptr, nullptr},
    };
    for (auto& c : cases) {
        insert_row("upload", c.payload, 0, "2026-03-01 11:00:00");
        ASSERT_TRUE(iterate());
        auto events = take_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].data["directory_id"], c.directory_id) << c.payload;
        EXPECT_EQ(events[1].data["library_id"], c.library_id) << c.payload;
    }
}

TEST_F(IterationTest, ARowWithoutPayloadFailsAtOnceAndTheQueueGoesOn) {
    auto runs = std::make_shared<int>(0);
    use_runner(TaskType::Upload, answering(TaskOutcome{}, runs));
    // The priority of 100 puts the broken row in front, so the test shows that it does not hold up
    // the row behind it.
    auto broken = insert_row("upload", std::nullopt, 100, "2026-03-01 10:00:00");
    auto fine = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    ASSERT_TRUE(iterate());
    // One iteration is enough to fail it for good, unlike an error from a runner, which leaves the
    // row pending for a retry.
    EXPECT_EQ(column(broken, "status"), "failed");
    EXPECT_EQ(column(broken, "error_message"), "Internal error: Task has no payload");
    EXPECT_EQ(*runs, 0);
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(fine, "status"), "completed");
    EXPECT_EQ(*runs, 1);
}

TEST_F(IterationTest, UnknownLibraryFailsBeforeTheTypeIsLookedAt) {
    auto runs = std::make_shared<int>(0);
    use_runner(TaskType::Upload, answering(TaskOutcome{}, runs));
    auto id = insert_row("upload", R"({"library_id":"gone"})", 0, "2026-03-01 11:00:00");
    ASSERT_TRUE(iterate());
    // An unknown library is handled as an ordinary failure with a retry, although the runner was
    // not called.
    EXPECT_EQ(column(id, "status"), "pending");
    EXPECT_EQ(column(id, "error_message"), "Not found: Library 'gone' not found or not mounted");
    EXPECT_EQ(*runs, 0);
    // "primary" and the primary's own uuid both name the primary library.
    insert_row("upload", R"({"library_id":"primary"})", 0, "2026-03-01 11:00:00");
    insert_row("upload", fmt::format(R"({{"library_id":"{}"}})", context.primary().uuid), 0, "2026-03-01 11:00:00");
    // The clock has not moved, so the failed row is still waiting for its retry and these two
    // iterations take the two new rows.
    ASSERT_TRUE(iterate());
    ASSERT_TRUE(iterate());
    EXPECT_EQ(*runs, 2);
}

TEST_F(IterationTest, ARowChangedWhileItRanKeepsWhatTheOtherPartyWrote) {
    // Declared before the runner, which captures it by reference. The row is inserted later, and
    // the runner reads the id when it runs.
    std::int64_t id = 0;
    use_runner(TaskType::Upload, [this, &id](const TaskQueueContext&, const TaskRun&) -> asio::awaitable<TaskOutcome> {
        // The runner plays the other party and changes its own row in the middle of the run. The
        // error it then returns would normally put the row back to pending.
        sql().exec(fmt::format("UPDATE task_queue SET status = 'cancelled' WHERE id = {}", id)).value();
        co_return std::unexpected(ApiError::internal("late"));
    });
    id = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    ASSERT_TRUE(iterate());
    EXPECT_EQ(column(id, "status"), "cancelled");
    // The run the claim counted stays counted: the other party's write is left as it is.
    EXPECT_EQ(column(id, "attempts"), "1");
    auto events = take_events();
    EXPECT_EQ(events.back().type, "task_updated");
    // The closing event reports the status found in the row, not the one the outcome would have
    // given.
    EXPECT_EQ(events.back().data["status"], "cancelled");
}

TEST_F(IterationTest, ADeletedRowIsAnIterationErrorWithoutClosingEvent) {
    std::int64_t id = 0;
    use_runner(TaskType::Upload, [this, &id](const TaskQueueContext&, const TaskRun&) -> asio::awaitable<TaskOutcome> {
        // With the row gone there is nothing to record the success in. The iteration ends in an
        // error, so the test calls process_next_task directly instead of iterate(), which expects
        // a value.
        sql().exec(fmt::format("DELETE FROM task_queue WHERE id = {}", id)).value();
        co_return TaskOutcome{};
    });
    id = insert_row("upload", "{}", 0, "2026-03-01 11:00:00");
    auto r = run_sync(process_next_task(context));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Database error: ")) << r.error().message;
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "task_started");
}

TEST_F(IterationTest, UnknownTypeCompletesWithOneWarning) {
    mirrowdale::testing::LogCapture log;
    // The table's check refuses unknown words, so a row from elsewhere reaches run_task directly.
    auto outcome = run_sync(run_task(context, "frobnicate", util::json::object(), CancelToken{}));
    // An unknown type counts as success, so it would not be retried; the warning is the trace it
    // leaves.
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(log.count("[TaskQueue] Unknown task type: frobnicate"), 1u);
}

TEST(CutChars, CutsByCharactersNeverInsideOne) {
    EXPECT_EQ(cut_chars(std::string(5000, 'x'), kMaxErrorChars).size(), 4096u);
    std::string wide;
    // Each character takes two bytes, so the string has 5000 characters in 10000 bytes. A cut by
    // bytes would give 4096 instead of the 8192 expected below.
    for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";  // é
    auto cut = cut_chars(wide, kMaxErrorChars);
    EXPECT_EQ(cut.size(), 2u * 4096u);
    // The limit of 2 keeps one single-byte and one three-byte character. The "b" is a literal of
    // its own because a hexadecimal escape would otherwise take it in as a further digit.
    EXPECT_EQ(cut_chars("a\xE2\x82\xAC" "b", 2), "a\xE2\x82\xAC");
    // Bytes that are not valid UTF-8 count as one character each, so the two of them and the "a"
    // make three.
    EXPECT_EQ(cut_chars("\xFF\xFE" "abc", 3), "\xFF\xFE" "a");
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
