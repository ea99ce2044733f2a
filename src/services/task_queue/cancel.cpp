/*
 * Cancels queue rows by first writing "cancelled" to the table and then setting the token of each
 * row written, so that a busy runner can stop. Both operations use the primary library's pool,
 * where the queue table lives, even when the tasks belong to another library. One works on a
 * single id and refuses finished rows; the other picks its rows by what their payloads say.
 */
#include "services/task_queue/cancel.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "services/task_queue/task_types.hpp"
#include "util/api_error.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

using util::ApiError;

}  // namespace

util::ApiResult<std::string> cancel_queued_task(const TaskQueueContext& context, std::int64_t task_id) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    TRY_DB(status, db::query_one(
                       connection.get(), "SELECT status FROM task_queue WHERE id = ?1",
                       [](db::Statement& st) { return st.column_string(0); }, task_id));
    if (!status) return std::unexpected(ApiError::not_found(fmt::format("Task {} not found", task_id)));
    std::string previous = std::move(*status);
    if (previous == task_status_word(TaskStatus::Completed) || previous == task_status_word(TaskStatus::Cancelled))
        return std::unexpected(ApiError::bad_request(fmt::format("Task {} is already {}", task_id, previous)));

    // Guarded, so a task that finished between the two statements keeps its real outcome.
    TRY_DB_OK(db::execute_bound(connection.get(),
                                "UPDATE task_queue SET status = 'cancelled', completed_at = ?2 "
                                "WHERE id = ?1 AND status IN ('pending', 'processing', 'failed')",
                                task_id, context.sqlite_now()));
    if (connection->changes() == 0)
        return std::unexpected(ApiError::bad_request(fmt::format("Task {} is already finished", task_id)));
    // Also when the row was read as pending: a worker may have claimed it since.
    cancel_running_task(context.handle->cancel_tokens, task_id);
    return previous;
}

util::ApiResult<std::int64_t> cancel_directory_tasks(const TaskQueueContext& context, const std::string& library_uuid,
                                                     std::int64_t directory_id) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    const bool primary = library_uuid == context.primary().uuid;
    // The integer check matters because json_extract turns a JSON true into 1, which would match
    // directory 1. A payload without a library counts as 'primary': for the primary library with
    // uuid u1 the list is (u1, primary) and such a row matches, while for another library u2 it is
    // (u2, u2) and the row is left alone.
    TRY_DB(cancelled,
           db::query_all(
               connection.get(),
               "UPDATE task_queue SET status = 'cancelled', completed_at = ?4 "
               "WHERE status IN ('pending', 'processing') AND json_valid(payload) "
               "AND json_type(payload, '$.directory_id') = 'integer' AND json_extract(payload, '$.directory_id') = ?1 "
               "AND COALESCE(json_extract(payload, '$.library_id'), 'primary') IN (?2, ?3) RETURNING id",
               [](db::Statement& row) { return row.column_int64(0); }, directory_id, std::string_view(library_uuid),
               std::string_view(primary ? "primary" : library_uuid), context.sqlite_now()));
    // RETURNING gives just the rows this update changed, so a task that had already finished gets
    // no token set.
    for (auto id : cancelled) cancel_running_task(context.handle->cancel_tokens, id);
    return static_cast<std::int64_t>(cancelled.size());
}

}  // namespace mirrowdale::services::task_queue
