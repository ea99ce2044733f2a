// The task-queue routes over real sockets against a real `library.db`: the page order and its
// filters, the status summary, the controls (cancel, retry, pause) and the bulk clean-ups.  Rows
// are written straight into the table, so each case starts from the queue it describes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/task_queue/handle.hpp"
#include "support/http_client.hpp"
#include "support/json_keys.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::queue {
namespace {

using util::json;

// One answer in two forms: the raw text is kept next to the parsed body because some refusals are
// plain text, for which the body is null.
struct Reply {
    unsigned status;
    json body;
    std::string text;
};

// Each test gets its own running server and talks to it over HTTP, while the helpers read and
// write the same primary library database directly. The add helper sets up rows in any state,
// including ones the routes would not produce themselves.
class QueueRoutesTest : public ::testing::Test {
protected:
    Reply call(const std::string& method, const std::string& target) {
        auto reply = testing::http_call(server.port(), testing::make_call(method, target));
        auto parsed = util::parse_json(reply.body);
        return {reply.status, parsed ? *parsed : json(nullptr), reply.body};
    }

    // Callers use the returned connection as a temporary, so it is held for one statement and not
    // while a request is being served.
    db::PooledConnection primary() { return server.state()->libraries->primary()->pool.get().value(); }
    // The failed SQL is printed, but the assertion leaves only this helper; the test goes on.
    void exec(const std::string& sql) { ASSERT_TRUE(primary()->exec(sql)) << sql; }
    std::int64_t count(const std::string& sql) { return primary()->query_int64(sql).value(); }

    // One row; `completed` is an SQL expression ("NULL", "datetime('now', '-2 days')").
    std::int64_t add(const std::string& type, const std::string& status, int priority = 0,
                     const std::string& payload = "'{\"directory_id\":1}'", const std::string& created = "datetime('now')",
                     const std::string& completed = "NULL") {
        // Type and status are quoted here, but payload and both times are pasted in as SQL
        // expressions. A payload therefore brings its own quotes, as in "'{}'", and the text NULL
        // stores a real null.
        exec(fmt::format("INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at, "
                         "completed_at) VALUES ('{}', {}, '{}', {}, 0, {}, {})",
                         type, payload, status, priority, created, completed));
        // Ids rise, so the highest is the row just added. This works from whichever connection is
        // handed out, whereas last_insert_rowid() is bound to the one that did the insert.
        return primary()->query_int64("SELECT MAX(id) FROM task_queue").value();
    }

    // Returns the ids in page order, so a test can compare order and content in one step. The
    // query, if given, includes its own question mark.
    std::vector<std::int64_t> listed_ids(const std::string& query = "") {
        auto reply = call("GET", "/api/library/queue/tasks" + query);
        EXPECT_EQ(reply.status, 200u) << reply.text;
        std::vector<std::int64_t> ids;
        for (auto& task : reply.body["tasks"]) ids.push_back(task["id"].get<std::int64_t>());
        return ids;
    }

    testing::RunningServer server;
};

TEST_F(QueueRoutesTest, ListOrdersByStatusThenPriorityThenAgeAndCountsEveryMatch) {
    // This row has the highest priority and yet must be listed last: status decides before
    // priority does.
    auto completed = add("tag", "completed", 9);
    // An hour older than the next row at equal priority, and listed after it: within one priority
    // the newer row comes first.
    auto old_pending = add("tag", "pending", 1, "'{}'", "datetime('now', '-1 hour')");
    auto new_pending = add("scan_directory", "pending", 1);
    auto urgent = add("tag", "pending", 5);
    auto failed = add("tag", "failed");
    auto cancelled = add("tag", "cancelled");
    auto running = add("tag", "processing");
    // The status order is processing, pending, failed, cancelled, completed. Among the pending
    // rows, priority 5 comes before the two with priority 1.
    EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{running, urgent, new_pending, old_pending, failed, cancelled,
                                                       completed}));

    // Both filters apply together and leave two rows, the old pending one and the urgent one. The
    // parameters library_id and page are not known to the route and change nothing.
    auto page = call("GET", "/api/library/queue/tasks?status=pending&task_type=tag&library_id=x&page=2");
    EXPECT_EQ(page.body["total"], 2);
    EXPECT_EQ(page.body["tasks"].size(), 2u);
    auto item = page.body["tasks"][0];
    EXPECT_EQ(item["id"], urgent);
    // The payload is stored as text but answered as a JSON object.
    EXPECT_EQ(item["payload"], json({{"directory_id", 1}}));
    for (auto key : {"error_message", "next_attempt_at", "started_at", "completed_at"}) EXPECT_TRUE(item[key].is_null());
    EXPECT_TRUE(item["created_at"].is_string());
    // The exact set of keys is checked, so a field added to or dropped from the answer fails here.
    EXPECT_EQ(testing::keys_of(item),
              testing::words("attempts completed_at created_at error_message id next_attempt_at payload priority "
                             "started_at status task_type"));

    struct Case {
        std::string query;
        std::size_t listed;
        std::int64_t total;
    };
    // The total counts the rows that match the filters, before limit and offset: offset 6 leaves
    // one of seven, and the total stays 7. A negative limit gives an empty page, although SQLite
    // itself reads it as no limit. An empty status is a filter that matches nothing, not a missing
    // one.
    const Case cases[] = {
        {"?limit=0", 0, 7},          {"?limit=2&offset=1", 2, 7}, {"?offset=6", 1, 7}, {"?limit=-3", 0, 7},
        {"?status=nonsense", 0, 0},  {"?status=", 0, 0},          {"?task_type=scan_directory", 1, 1},
    };
    for (auto& c : cases) {
        auto reply = call("GET", "/api/library/queue/tasks" + c.query);
        EXPECT_EQ(reply.body["tasks"].size(), c.listed) << c.query;
        EXPECT_EQ(reply.body["total"], c.total) << c.query;
    }
    // Offset 1 skips the running task, so the page starts with the urgent one.
    EXPECT_EQ(listed_ids("?limit=2&offset=1"), (std::vector<std::int64_t>{urgent, new_pending}));
}

TEST_F(QueueRoutesTest, PageSizeIsCappedAtTwoHundred) {
    // One recursive statement adds all 250 rows, with the remaining columns left to their
    // defaults.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
         "INSERT INTO task_queue (task_type, payload, status) SELECT 'tag', '{}', 'pending' FROM n");
    // Without a limit the page holds 50 rows.
    EXPECT_EQ(listed_ids().size(), 50u);
    auto reply = call("GET", "/api/library/queue/tasks?limit=500");
    // A limit of 500 is lowered to 200 rather than refused, and the total still reports all 250.
    EXPECT_EQ(reply.body["tasks"].size(), 200u);
    EXPECT_EQ(reply.body["total"], 250);
}

TEST_F(QueueRoutesTest, OddRowsAndUnreadableQueries) {
    // A payload that is not JSON does not hide its row: the task is listed with an empty object
    // instead.
    auto broken = add("tag", "pending", 0, "'not json'");
    // A row with a null payload is counted in the total but left out of the page, which is why the
    // total is 2 and the page holds one task.
    add("tag", "pending", 0, "NULL");
    auto reply = call("GET", "/api/library/queue/tasks");
    EXPECT_EQ(reply.body["total"], 2);
    ASSERT_EQ(reply.body["tasks"].size(), 1u);
    EXPECT_EQ(reply.body["tasks"][0]["id"], broken);
    EXPECT_EQ(reply.body["tasks"][0]["payload"], json::object());

    // Numbers must be whole and a parameter may appear only once. The refusal is plain text, so it
    // is checked through the text and not the parsed body.
    for (std::string query : {"?limit=abc", "?limit=1&limit=2", "?offset=1.5", "?status=a&status=b"}) {
        auto refused = call("GET", "/api/library/queue/tasks" + query);
        EXPECT_EQ(refused.status, 400u) << query;
        EXPECT_TRUE(refused.text.starts_with("Failed to deserialize query string")) << refused.text;
    }
    // An empty value is refused like a word is; it does not fall back to the default age.
    EXPECT_EQ(call("DELETE", "/api/library/queue/completed?older_than_hours=").status, 400u);
    EXPECT_EQ(call("DELETE", "/api/library/queue/completed?older_than_hours=soon").status, 400u);
    auto bad_id = call("POST", "/api/library/queue/tasks/x/cancel");
    EXPECT_EQ(bad_id.status, 400u);
    EXPECT_TRUE(bad_id.text.starts_with("Invalid URL: ")) << bad_id.text;
    // The refused clean-ups and the refused cancel must have left both rows in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 2);
}

// A row that cannot be read fails the call: a page, a summary or a clean-up never answers as if
// the rows after it were not there.
TEST_F(QueueRoutesTest, ARowFailingWhileReadIsADatabaseError) {
    // The broken row comes with a readable one, so a reader that stopped quietly at the error
    // would give a shorter but successful answer.
    auto unreadable = add("tag", "pending", 0, "'{\"directory_id\":5}'");
    add("tag", "pending", 0, "'{\"directory_id\":5}'");
    // The table is moved aside and a view takes its name, so the server's own queries run
    // unchanged. In the view, json('x') raises "malformed JSON" when the type or payload of the
    // chosen row is read.
    exec("ALTER TABLE task_queue RENAME TO stored_tasks");
    exec(fmt::format(
        "CREATE VIEW task_queue AS SELECT id, CASE WHEN id = {0} THEN json('x') ELSE task_type END AS task_type, "
        "CASE WHEN id = {0} THEN json('x') ELSE payload END AS payload, status, priority, attempts, error_message, "
        "next_attempt_at, created_at, started_at, completed_at FROM stored_tasks",
        unreadable));
    // The three targets read rows in different ways: the page, the summary and the clean-up that
    // looks inside payloads.
    for (auto [method, target] : {std::pair{"GET", "/api/library/queue/tasks"}, std::pair{"GET", "/api/library/queue"},
                                  std::pair{"DELETE", "/api/library/queue/pending/directory/5"}}) {
        auto reply = call(method, target);
        EXPECT_EQ(reply.status, 500u) << target << ": " << reply.text;
        EXPECT_EQ(reply.body["detail"], "Database error: malformed JSON") << target;
    }
    // The view has to go first, because the table can take its old name back only when that name
    // is free.
    exec("DROP VIEW task_queue");
    exec("ALTER TABLE stored_tasks RENAME TO task_queue");
}

TEST_F(QueueRoutesTest, StatusSummarisesTheQueue) {
    // On an empty queue all three parts are present but empty, so a client need not test for
    // missing keys.
    EXPECT_EQ(call("GET", "/api/library/queue").body,
              json({{"by_status", json::object()}, {"pending_by_type", json::object()},
                    {"recent_failures", json::array()}}));

    add("tag", "pending");
    add("tag", "processing");
    add("scan_directory", "pending");
    add("verify_files", "completed");
    exec("UPDATE task_queue SET error_message = NULL");
    // Twelve failures: eleven with times a minute apart, one without a time.
    std::vector<std::int64_t> failed;
    // The first failure ended just now and the eleventh ten minutes ago, so the index in this
    // vector is also the expected place in the list.
    for (int i = 0; i < 11; ++i)
        failed.push_back(add("tag", "failed", 0, "'{}'", "datetime('now')", fmt::format("datetime('now', '-{} minutes')", i)));
    // This row has the highest id but no completion time, so it would come first if the list went
    // by id.
    auto undated = add("age_detect", "failed");
    exec(fmt::format("UPDATE task_queue SET error_message = 'boom', attempts = 3 WHERE id = {}", failed[0]));

    auto status = call("GET", "/api/library/queue").body;
    // The failed count covers all twelve. Statuses without rows, such as cancelled here, do not
    // appear.
    EXPECT_EQ(status["by_status"], json({{"pending", 2}, {"processing", 1}, {"completed", 1}, {"failed", 12}}));
    EXPECT_EQ(status["pending_by_type"], json({{"tag", 2}, {"scan_directory", 1}}));
    // The list stops at ten: the oldest dated failure and the undated one are the two left out.
    ASSERT_EQ(status["recent_failures"].size(), 10u);
    // The column error_message is answered under the shorter key "error", and task_type under
    // "type".
    EXPECT_EQ(status["recent_failures"][0], json({{"attempts", 3}, {"error", "boom"}, {"id", failed[0]}, {"type", "tag"}}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(status["recent_failures"][i]["id"], failed[i]);
    for (auto& f : status["recent_failures"]) EXPECT_NE(f["id"], undated);
}

TEST_F(QueueRoutesTest, CancelByStatus) {
    auto pending = add("tag", "pending");
    auto failed = add("tag", "failed");
    auto running = add("scan_directory", "processing");
    auto completed = add("tag", "completed");
    auto cancelled = add("tag", "cancelled");
    services::task_queue::CancelToken token;
    // Registers a token under the running row's id, as for a task being worked on, so the test can
    // see whether the cancel request reaches it.
    server.state()->task_queue->cancel_tokens.insert(running, token);

    struct Case {
        std::int64_t id;
        unsigned status;
        json body;
    };
    // Pending, failed and processing tasks can be cancelled and the answer names the status they
    // had. Completed and cancelled ones are refused with 400, and an unknown id gives 404.
    const Case cases[] = {
        {pending, 200, {{"cancelled", true}, {"previous_status", "pending"}, {"task_id", pending}}},
        {failed, 200, {{"cancelled", true}, {"previous_status", "failed"}, {"task_id", failed}}},
        {running, 200, {{"cancelled", true}, {"previous_status", "processing"}, {"task_id", running}}},
        {completed, 400, {{"detail", fmt::format("Task {} is already completed", completed)}}},
        {cancelled, 400, {{"detail", fmt::format("Task {} is already cancelled", cancelled)}}},
        {999, 404, {{"detail", "Task 999 not found"}}},
    };
    for (auto& c : cases) {
        auto reply = call("POST", fmt::format("/api/library/queue/tasks/{}/cancel", c.id));
        EXPECT_EQ(reply.status, c.status) << c.id;
        EXPECT_EQ(reply.body, c.body) << c.id;
    }
    // Changing the row does not stop work in progress; the token has to be set as well.
    EXPECT_TRUE(token.is_cancelled());
    // Cancelling also stamps the completion time, and the clean-up of finished tasks goes by that
    // time.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE status = 'cancelled' AND completed_at IS NOT NULL "
                                "AND id IN ({}, {}, {})", pending, failed, running)), 3);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE id = {} AND status = 'completed'", completed)), 1);
}

TEST_F(QueueRoutesTest, RetryDeleteAndClearFinished) {
    EXPECT_EQ(call("POST", "/api/library/queue/retry-failed").body, json({{"retried", 0}}));
    auto failed = add("tag", "failed", 0, "'{}'", "datetime('now')", "datetime('now')");
    // Fills the columns that a retry has to reset, so that leaving one untouched would show.
    exec(fmt::format("UPDATE task_queue SET attempts = 3, error_message = 'gone', started_at = datetime('now'), "
                     "next_attempt_at = datetime('now') WHERE id = {}", failed));
    EXPECT_EQ(call("POST", "/api/library/queue/retry-failed").body, json({{"retried", 1}}));
    auto row = call("GET", "/api/library/queue/tasks").body["tasks"][0];
    EXPECT_EQ(row["status"], "pending");
    EXPECT_EQ(row["attempts"], 0);
    // The last error stays readable after a retry, while the attempt count returns to 0 and the
    // three times are emptied.
    EXPECT_EQ(row["error_message"], "gone");
    for (auto key : {"next_attempt_at", "started_at", "completed_at"}) EXPECT_TRUE(row[key].is_null()) << key;

    // The row removed here is the one just put back to pending.
    EXPECT_EQ(call("DELETE", "/api/library/queue/pending").body, json({{"cleared", 1}}));
    EXPECT_EQ(call("DELETE", "/api/library/queue/pending").body, json({{"cleared", 0}}));

    // Seven rows for the age filter: three finished in the past, one finished without a time, one
    // dated in the future, and two unfinished ones with old times that must survive on account of
    // their status.
    auto two_days = add("tag", "completed", 0, "'{}'", "datetime('now')", "datetime('now', '-2 days')");
    add("tag", "failed", 0, "'{}'", "datetime('now')", "datetime('now', '-3 hours')");
    add("tag", "cancelled", 0, "'{}'", "datetime('now')", "datetime('now', '-3 hours')");
    add("tag", "completed", 0, "'{}'", "datetime('now')", "NULL");
    add("tag", "completed", 0, "'{}'", "datetime('now')", "datetime('now', '+1 hour')");
    add("tag", "pending", 0, "'{}'", "datetime('now')", "datetime('now', '-5 days')");
    add("tag", "processing", 0, "'{}'", "datetime('now')", "datetime('now', '-5 days')");
    // A negative age clears nothing. Taken literally, it would put the cut-off an hour ahead and
    // sweep up the past rows.
    EXPECT_EQ(call("DELETE", "/api/library/queue/completed?older_than_hours=-1").body, json({{"cleared", 0}}));
    // Without a parameter, the row from two days ago goes and those from three hours ago stay, so
    // the default age lies between the two.
    EXPECT_EQ(call("DELETE", "/api/library/queue/completed").body, json({{"cleared", 1}}));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE id = {}", two_days)), 0);
    // %2B decodes to a plus sign, so this is "+0", a cut-off of now. It takes the failed and the
    // cancelled row from three hours ago.
    EXPECT_EQ(call("DELETE", "/api/library/queue/completed?older_than_hours=%2B0").body, json({{"cleared", 2}}));
    // Left over are the row without a completion time, the one dated an hour ahead, and the
    // pending and processing rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 4);
}

TEST_F(QueueRoutesTest, PauseAndResumeOnlyFlipTheFlag) {
    testing::LogCapture log;
    EXPECT_EQ(call("GET", "/api/library/queue/paused").body, json({{"paused", false}}));
    EXPECT_EQ(call("POST", "/api/library/queue/pause").body, json({{"paused", true}}));
    // Pausing twice is not an error and does not toggle: the answer is the same both times.
    EXPECT_EQ(call("POST", "/api/library/queue/pause").body, json({{"paused", true}}));
    // The flag lives in the task queue's shared state, so the route's effect is visible there
    // directly.
    EXPECT_TRUE(server.state()->task_queue->paused.load());
    EXPECT_EQ(call("GET", "/api/library/queue/paused").body, json({{"paused", true}}));
    EXPECT_EQ(call("POST", "/api/library/queue/resume").body, json({{"paused", false}}));
    EXPECT_EQ(call("POST", "/api/library/queue/resume").body, json({{"paused", false}}));
    // Repeated requests are logged as well, hence two lines for each direction.
    EXPECT_EQ(log.count("[TaskQueue] Paused"), 2u);
    EXPECT_EQ(log.count("[TaskQueue] Resumed"), 2u);
}

TEST_F(QueueRoutesTest, ResetEmptiesTheQueueAndIdsKeepRising) {
    EXPECT_EQ(call("POST", "/api/library/queue/reset").body, json({{"deleted", 0}}));
    // A reset spares no status: the running task goes together with the waiting and finished ones.
    for (auto status : {"pending", "processing", "completed", "failed"}) add("tag", status);
    EXPECT_EQ(call("POST", "/api/library/queue/reset").body, json({{"deleted", 4}}));
    // The four deleted rows had ids 1 to 4. A new row must get a higher one, so that an old id
    // cannot come to mean another task.
    EXPECT_GT(add("tag", "pending"), 4);
}

TEST_F(QueueRoutesTest, ClearPendingGivesUpWaitingTasksAsFailed) {
    add("tag", "pending");
    add("age_detect", "pending");
    auto running = add("tag", "processing");
    // A type without tasks and an empty type both match nothing; the empty one must not be taken
    // as "all types".
    for (std::string query : {"?task_type=nothing", "?task_type="})
        EXPECT_EQ(call("DELETE", "/api/library/clear-pending-tasks" + query).body, json({{"cancelled", 0}})) << query;
    // Only the waiting tag task is affected, not the one being processed; the call without a type
    // then takes the remaining age_detect task.
    EXPECT_EQ(call("DELETE", "/api/library/clear-pending-tasks?task_type=tag").body, json({{"cancelled", 1}}));
    EXPECT_EQ(call("DELETE", "/api/library/clear-pending-tasks").body, json({{"cancelled", 1}}));
    // The rows stay in the table as failed with a reason, unlike DELETE on queue/pending, which
    // removes them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE status = 'failed' AND error_message = 'Cancelled by user'"), 2);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE id = {} AND status = 'processing'", running)), 1);
    EXPECT_EQ(call("DELETE", "/api/library/clear-pending-tasks?task_type=a&task_type=b").status, 400u);
}

TEST_F(QueueRoutesTest, DuplicatesKeepTheOldestWaitingRow) {
    const std::string same = "'{\"directory_id\":3}'";
    auto oldest = add("tag", "pending", 0, same);
    // The higher priority does not save this repeat: the oldest row is kept, whatever the
    // priorities are.
    add("tag", "pending", 9, same);
    add("tag", "pending", 0, same);
    add("scan_directory", "processing", 0, same);
    // A pending task that repeats one already being processed is no duplicate; only waiting rows
    // are compared with each other.
    auto repeat_of_running = add("scan_directory", "pending", 0, same);
    // The extra library_id makes this a different payload, although the directory is the same.
    add("tag", "pending", 0, "'{\"directory_id\":3,\"library_id\":\"primary\"}'");
    EXPECT_EQ(call("POST", "/api/library/clear-duplicate-tasks").body, json({{"duplicates_removed", 2}}));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_queue WHERE id IN ({}, {})", oldest, repeat_of_running)), 2);
    // Six rows were added and the two later copies of the first one are gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 4);
}

// Sets up nine rows of which two match. The others each differ in one respect: payload, id type,
// id value, task type or status.
TEST_F(QueueRoutesTest, DirectoryTagTasksAreMatchedByIntegerId) {
    add("tag", "pending", 0, "'{\"directory_id\":5}'");
    // Further keys in the payload do not matter, only the directory id does.
    add("tag", "pending", 0, "'{\"directory_id\":5,\"library_id\":\"0f6c\"}'");
    // A payload that cannot be parsed is passed over and must not make the whole clean-up fail.
    add("tag", "pending", 0, "'{broken'");
    // The id must be the integer 5: the string "5", the real number 5.0, another id and an array
    // holding 5 are all left alone.
    const std::vector<std::string> kept_payloads = {"'{\"directory_id\":\"5\"}'", "'{\"directory_id\":5.0}'",
                                                    "'{\"directory_id\":6}'", "'[5]'"};
    for (auto& payload : kept_payloads) add("tag", "pending", 0, payload);
    add("age_detect", "pending", 0, "'{\"directory_id\":5}'");
    add("tag", "processing", 0, "'{\"directory_id\":5}'");
    EXPECT_EQ(call("DELETE", "/api/library/queue/pending/directory/5").body, json({{"cleared", 2}}));
    EXPECT_EQ(call("DELETE", "/api/library/queue/pending/directory/5").body, json({{"cleared", 0}}));
    // Nine rows less the two cleared.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue"), 7);
    EXPECT_EQ(call("DELETE", "/api/library/queue/pending/directory/five").status, 400u);
}

}  // namespace
}  // namespace mirrowdale::routes::queue
