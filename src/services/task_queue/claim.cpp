#include "services/task_queue/claim.hpp"
#include "util/api_error.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

namespace mirrowdale::services::task_queue {

using util::db_error;

namespace {

using util::ApiError;

// A directory's completion pass runs once at a time: the one queued behind a running pass (every
// later import joins it) waits until that pass is done, so no two write the same thumbnails.
constexpr std::string_view kNoRunningCompletion =
    "AND NOT (task_queue.task_type = 'complete_directory_imports' AND EXISTS ("
    "SELECT 1 FROM task_queue AS running "
    "WHERE running.task_type = 'complete_directory_imports' AND running.status = 'processing' "
    "AND running.id != task_queue.id "
    "AND json_valid(running.payload) AND json_valid(task_queue.payload) "
    "AND json_extract(running.payload, '$.directory_id') IS json_extract(task_queue.payload, '$.directory_id') "
    "AND COALESCE(json_extract(running.payload, '$.library_id'), 'primary') "
    "IS COALESCE(json_extract(task_queue.payload, '$.library_id'), 'primary')))";

const std::string kSelect = fmt::format(
    "SELECT id, task_type, payload, COALESCE(attempts, 0) FROM task_queue "
    "WHERE status = ?1 "
    "AND (next_attempt_at IS NULL OR next_attempt_at <= ?2) {} "
    "ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC, created_at ASC "
    "LIMIT 1",
    kNoRunningCompletion);

// The run is counted as it starts: a run that takes the process down with it never reaches the
// finish, and must still use up one of the task's attempts.
const std::string kMark = fmt::format(
    "UPDATE task_queue "
    "SET status = ?1, started_at = ?4, attempts = COALESCE(attempts, 0) + 1 "
    "WHERE id = ?2 AND status = ?3 "
    "AND (next_attempt_at IS NULL OR next_attempt_at <= ?4) {}",
    kNoRunningCompletion);

// The candidate, or nothing.
db::Result<std::optional<QueuedTask>> select_candidate(db::Connection& connection, const std::string& now) {
    TRY(statement, connection.cached(kSelect));
    auto& s = *statement;
    TRY_OK(s.bind(1, task_status_word(TaskStatus::Pending)));
    TRY_OK(s.bind(2, now));
    TRY(row, s.step());
    if (!row) return std::optional<QueuedTask>{};
    QueuedTask task;
    task.id = s.column_int64(0);
    task.task_type = s.column_string(1);
    if (!s.column_is_null(2)) task.payload = s.column_string(2);
    task.attempts = s.column_int64(3);
    s.reset();
    return std::optional<QueuedTask>(std::move(task));
}

db::Result<bool> mark_processing(db::Connection& connection, std::int64_t id, const std::string& now) {
    TRY(statement, connection.cached(kMark));
    auto& s = *statement;
    TRY_OK(s.bind(1, task_status_word(TaskStatus::Processing)));
    TRY_OK(s.bind(2, id));
    TRY_OK(s.bind(3, task_status_word(TaskStatus::Pending)));
    TRY_OK(s.bind(4, now));
    TRY_OK(s.run());
    return connection.changes() == 1;
}

}  // namespace

util::ApiResult<std::optional<QueuedTask>> claim_next_task(const TaskQueueContext& context) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    // Another worker winning the row is the only reason to go round again.
    for (;;) {
        auto now = context.sqlite_now();
        TRY_DB(candidate, select_candidate(*connection, now));
        if (!candidate) return std::optional<QueuedTask>{};
        TRY_DB(marked, mark_processing(*connection, candidate->id, now));
        if (marked) return candidate;
    }
}

}  // namespace mirrowdale::services::task_queue
