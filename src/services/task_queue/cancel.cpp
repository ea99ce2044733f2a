#include "services/task_queue/cancel.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "services/task_queue/task_types.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;

namespace {

using util::ApiError;

}  // namespace

util::ApiResult<std::string> cancel_queued_task(const TaskQueueContext& context, std::int64_t task_id) {
    auto connection = context.primary().pool.get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    auto select = (*connection)->prepare("SELECT status FROM task_queue WHERE id = ?1");
    if (!select) return std::unexpected(db_error(select.error()));
    if (auto r = select->bind(1, task_id); !r) return std::unexpected(db_error(r.error()));
    auto row = select->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(ApiError::not_found(fmt::format("Task {} not found", task_id)));
    std::string previous = select->column_string(0);
    if (previous == task_status_word(TaskStatus::Completed) || previous == task_status_word(TaskStatus::Cancelled))
        return std::unexpected(ApiError::bad_request(fmt::format("Task {} is already {}", task_id, previous)));

    // Guarded, so a task that finished between the two statements keeps its real outcome.
    auto update = (*connection)->prepare(
        "UPDATE task_queue SET status = 'cancelled', completed_at = ?2 "
        "WHERE id = ?1 AND status IN ('pending', 'processing', 'failed')");
    if (!update) return std::unexpected(db_error(update.error()));
    auto ran = update->bind(1, task_id);
    if (ran) ran = update->bind(2, context.sqlite_now());
    if (ran) ran = update->run();
    if (!ran) return std::unexpected(db_error(ran.error()));
    if ((*connection)->changes() == 0)
        return std::unexpected(ApiError::bad_request(fmt::format("Task {} is already finished", task_id)));
    // Also when the row was read as pending: a worker may have claimed it since.
    cancel_running_task(context.handle->cancel_tokens, task_id);
    return previous;
}

util::ApiResult<std::int64_t> cancel_directory_tasks(const TaskQueueContext& context, const std::string& library_uuid,
                                                     std::int64_t directory_id) {
    auto connection = context.primary().pool.get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    const bool primary = library_uuid == context.primary().uuid;
    auto cancelled = db::query_all(
        connection->get(),
        "UPDATE task_queue SET status = 'cancelled', completed_at = ?4 "
        "WHERE status IN ('pending', 'processing') AND json_valid(payload) "
        "AND json_type(payload, '$.directory_id') = 'integer' AND json_extract(payload, '$.directory_id') = ?1 "
        "AND COALESCE(json_extract(payload, '$.library_id'), 'primary') IN (?2, ?3) RETURNING id",
        [](db::Statement& row) { return row.column_int64(0); }, directory_id, std::string_view(library_uuid),
        std::string_view(primary ? "primary" : library_uuid), context.sqlite_now());
    if (!cancelled) return std::unexpected(db_error(cancelled.error()));
    for (auto id : *cancelled) cancel_running_task(context.handle->cancel_tokens, id);
    return static_cast<std::int64_t>(cancelled->size());
}

}  // namespace mirrowdale::services::task_queue
