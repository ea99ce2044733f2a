// Enqueueing and its duplicate checks.

#include <gtest/gtest.h>

#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/queue_fixture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using util::json;

// Most tests put rows in directly to set up an existing state, then enqueue and look at whether a
// new row was made. The clock stands at 12:00:00.
struct EnqueueTest : QueueFixture {
    // Returns the id of the new row, or nothing when the request was dropped as a duplicate. An
    // error also gives nothing but is reported as a test failure, so the two cannot be confused.
    // by_image turns on the check for the given image.
    std::optional<std::int64_t> enqueue(TaskType type, const json& payload, bool by_image = false, std::int64_t image = 0) {
        auto r = enqueue_task(context, type, payload, 0, by_image, image);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(std::nullopt);
    }
};

TEST_F(EnqueueTest, WritesAPendingRowWithSortedCompactPayload) {
    auto id = enqueue(TaskType::ScanDirectory, json{{"directory_path", "/m"}, {"directory_id", 3}});
    ASSERT_TRUE(id);
    EXPECT_EQ(column(*id, "status"), "pending");
    EXPECT_EQ(column(*id, "attempts"), "0");
    // The members were given in the other order, so this shows that the keys are sorted before
    // they are stored.
    EXPECT_EQ(column(*id, "payload"), R"({"directory_id":3,"directory_path":"/m"})");
    EXPECT_EQ(column(*id, "created_at"), "2026-03-01 12:00:00");
    EXPECT_EQ(column(*id, "next_attempt_at"), "NULL");
}

TEST_F(EnqueueTest, DirectoryTasksAreDeduplicatedByDirectoryAndLibrary) {
    ASSERT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5}}));
    // A payload without a library and one that says "primary" mean the same library, so this is
    // the scan already waiting.
    EXPECT_FALSE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5}, {"library_id", "primary"}}));
    // The number 50 begins with 5, so a comparison of text by its beginning would wrongly find a
    // duplicate.
    EXPECT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 50}}));
    // Directory 5 of another library is another directory.
    EXPECT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5}, {"library_id", "lib-b"}}));
    EXPECT_FALSE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5}, {"library_id", "lib-b"}}));
    // Another type of the same directory is no duplicate; neither is a non-integer id.
    EXPECT_TRUE(enqueue(TaskType::VerifyFiles, json{{"directory_id", 5}}));
    EXPECT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5.0}}));
    // Without a directory there is nothing to compare, so both of these requests are queued.
    EXPECT_TRUE(enqueue(TaskType::VerifyFiles, json::object()));
    EXPECT_TRUE(enqueue(TaskType::VerifyFiles, json::object()));
}

TEST_F(EnqueueTest, PayloadTextThatMerelyLooksLikeTheDirectoryIsNoDuplicate) {
    // A folder name holding the text of another payload's member must not block a real scan.
    insert_row("scan_directory", R"({"directory_id":9,"directory_path":"/m/\"directory_id\":5,"})", 0,
               "2026-03-01 11:00:00");
    // Rows whose payload is unreadable or missing are passed over by the check; they must not make
    // the enqueue fail.
    insert_row("scan_directory", "not json at all", 0, "2026-03-01 11:00:00");
    insert_row("scan_directory", std::nullopt, 0, "2026-03-01 11:00:00");
    EXPECT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 5}}));
    // The same row does block a scan of directory 9, which is the value its member really holds.
    EXPECT_FALSE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 9}}));
}

TEST_F(EnqueueTest, FinishedOrRunningTasksDecideByType) {
    auto scan = insert_row("scan_directory", R"({"directory_id":1})", 0, "2026-03-01 11:00:00", std::nullopt, "processing");
    auto done = insert_row("scan_directory", R"({"directory_id":2})", 0, "2026-03-01 11:00:00", std::nullopt, "completed");
    (void)scan, (void)done;
    // For a scan a running task blocks a new one just like a pending one, while a completed task
    // does not.
    EXPECT_FALSE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 1}}));
    EXPECT_TRUE(enqueue(TaskType::ScanDirectory, json{{"directory_id", 2}}));
    // A running completion does not stop the next one from being queued; a pending one does.
    insert_row("complete_directory_imports", R"({"directory_id":3})", 0, "2026-03-01 11:00:00", std::nullopt, "processing");
    EXPECT_TRUE(enqueue(TaskType::CompleteDirectoryImports, json{{"directory_id", 3}}));
    EXPECT_FALSE(enqueue(TaskType::CompleteDirectoryImports, json{{"directory_id", 3}}));
}

TEST_F(EnqueueTest, PerImageCheck) {
    insert_row("tag", R"({"image_id":7,"directory_id":3})", 0, "2026-03-01 11:00:00");
    insert_row("tag", "{broken", 0, "2026-03-01 11:00:00");
    EXPECT_FALSE(enqueue(TaskType::Tag, json{{"image_id", 7}, {"directory_id", 3}, {"library_id", "primary"}}, true, 7));
    // An image id counts only together with its directory, so image 7 of directory 4 is another
    // image than that of directory 3.
    EXPECT_TRUE(enqueue(TaskType::Tag, json{{"image_id", 7}, {"directory_id", 4}}, true, 7));
    EXPECT_TRUE(enqueue(TaskType::Tag, json{{"image_id", 7}}, true, 7));
    // Repeats the request just queued without a directory, so two payloads that both lack one do
    // match each other.
    EXPECT_FALSE(enqueue(TaskType::Tag, json{{"image_id", 7}}, true, 7));
    EXPECT_TRUE(enqueue(TaskType::Tag, json{{"image_id", 7}, {"directory_id", 3}, {"library_id", "lib-b"}}, true, 7));
    EXPECT_TRUE(enqueue(TaskType::AgeDetect, json{{"image_id", 7}, {"directory_id", 3}}, true, 7));
    // Without the check the same image is queued again.
    EXPECT_TRUE(enqueue(TaskType::Tag, json{{"image_id", 7}, {"directory_id", 3}}));
}

TEST_F(EnqueueTest, WakesAWaitingWorker) {
    asio::io_context io;
    bool woken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { woken = co_await context.handle->wakeup.wait_for(std::chrono::minutes(5)); },
                   asio::detached);
    // Runs the coroutine up to its wait. Without this the enqueue would notify before anyone is
    // waiting, and the wait would last its full five minutes.
    io.poll();
    ASSERT_EQ(context.handle->wakeup.waiting(), 1u);
    ASSERT_TRUE(enqueue(TaskType::VerifyFiles, json::object()));
    // Returns as soon as the coroutine ends, which the notification brings about at once.
    io.run();
    EXPECT_TRUE(woken);
}

TEST(WakeNotifier, ANotificationWithoutWaitersIsNotKept) {
    WakeNotifier notifier;
    // Sent before the coroutine starts. If it were stored, the later wait would return true
    // instead of running out after 20 milliseconds.
    notifier.notify_all();
    asio::io_context io;
    // An optional tells a wait that ended with false from one that did not end at all.
    std::optional<bool> woken;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { woken = co_await notifier.wait_for(std::chrono::milliseconds(20)); },
                   asio::detached);
    io.run();
    EXPECT_EQ(woken, false);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
