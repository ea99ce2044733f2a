#include "services/task_queue/enqueue.hpp"

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;

namespace {

using util::ApiError;

constexpr std::string_view kLogTarget = "mirrowdale_lib::services::task_queue";

// A payload that is not valid JSON (an old row) matches nothing instead of failing the query.
constexpr std::string_view kDirectoryDuplicates =
    "SELECT COUNT(*) FROM task_queue\n"
    "WHERE task_type = ?1 AND status IN (?2, ?3)\n"
    "AND CASE WHEN json_valid(payload)\n"
    "         AND json_type(payload, '$.directory_id') = 'integer'\n"
    "         THEN json_extract(payload, '$.directory_id') = ?4\n"
    "         AND (CASE WHEN json_type(payload, '$.library_id') = 'text'\n"
    "                   THEN json_extract(payload, '$.library_id') ELSE 'primary' END) = ?5\n"
    "         ELSE 0 END";

// Keyed by the image id through the partial expression index `idx_task_queue_image` (the image
// expression and the status list must stay exactly as the index writes them), so the check costs
// a look-up, not a pass over every waiting task.  Payloads that are not valid JSON match nothing.
constexpr std::string_view kImageDuplicates =
    "SELECT 1 FROM task_queue\n"
    "WHERE task_type = ?1 AND status IN ('pending', 'processing')\n"
    "AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END) = ?2\n"
    "AND (CASE WHEN json_valid(payload) AND json_type(payload, '$.directory_id') = 'integer'\n"
    "          THEN json_extract(payload, '$.directory_id') END) IS ?3\n"
    "AND (CASE WHEN json_valid(payload) AND json_type(payload, '$.library_id') = 'text'\n"
    "          THEN json_extract(payload, '$.library_id') ELSE 'primary' END) = ?4\n"
    "LIMIT 1";

constexpr std::string_view kInsert =
    "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";

bool is_directory_scoped(TaskType type) {
    return type == TaskType::ScanDirectory || type == TaskType::VerifyFiles || type == TaskType::CompleteDirectoryImports;
}

// Any failure of this check counts as "no duplicate": it must never stop work from being queued.
bool directory_task_waiting(db::Connection& connection, TaskType type, std::int64_t directory_id,
                            const std::string& library_id) {
    auto statement = connection.prepare(kDirectoryDuplicates);
    if (!statement) return false;
    const auto second = type == TaskType::CompleteDirectoryImports ? TaskStatus::Pending : TaskStatus::Processing;
    bool bound = statement->bind(1, task_type_word(type)) && statement->bind(2, task_status_word(TaskStatus::Pending)) &&
                 statement->bind(3, task_status_word(second)) && statement->bind(4, directory_id) &&
                 statement->bind(5, library_id);
    if (!bound) return false;
    auto row = statement->step();
    return row && *row && statement->column_int64(0) > 0;
}

db::Result<bool> image_task_waiting(db::Connection& connection, TaskType type, const TaskPayload& payload,
                                    std::int64_t image_id) {
    auto statement = connection.prepare(kImageDuplicates);
    if (!statement) return std::unexpected(statement.error());
    if (auto r = statement->bind(1, task_type_word(type)); !r) return std::unexpected(r.error());
    if (auto r = statement->bind(2, image_id); !r) return std::unexpected(r.error());
    const auto directory_id = payload_integer(payload, "directory_id");
    auto r = directory_id ? statement->bind(3, *directory_id) : statement->bind_null(3);
    if (!r) return std::unexpected(r.error());
    if (auto b = statement->bind(4, payload_library_id(payload)); !b) return std::unexpected(b.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row;
}

db::Result<std::int64_t> insert(const TaskQueueContext& context, db::Connection& connection, TaskType type,
                                const TaskPayload& payload, std::int32_t priority) {
    auto statement = connection.prepare(kInsert);
    if (!statement) return std::unexpected(statement.error());
    const auto text = util::to_compact(payload);
    bool bound = statement->bind(1, task_type_word(type)) && statement->bind(2, text) &&
                 statement->bind(3, task_status_word(TaskStatus::Pending)) &&
                 statement->bind(4, static_cast<std::int64_t>(priority)) && statement->bind(5, context.sqlite_now());
    if (!bound) return std::unexpected(connection.error_message());
    if (auto r = statement->run(); !r) return std::unexpected(r.error());
    return connection.last_insert_rowid();
}

// The checks and the insert; the connection is back in the pool when this returns.
util::ApiResult<std::optional<std::int64_t>> checked_insert(const TaskQueueContext& context, TaskType task_type,
                                                              const TaskPayload& payload, std::int32_t priority,
                                                              bool dedupe_by_image, std::int64_t image_id) {
    auto connection = context.primary().pool.get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    auto transaction = db::Transaction::begin(**connection);
    if (!transaction) return std::unexpected(db_error(transaction.error()));

    if (is_directory_scoped(task_type)) {
        if (auto directory_id = payload_integer(payload, "directory_id");
            directory_id && directory_task_waiting(**connection, task_type, *directory_id, payload_library_id(payload))) {
            util::log::debug(kLogTarget, "[TaskQueue] Skipping duplicate {} for directory #{}", task_type_word(task_type),
                             *directory_id);
            return std::optional<std::int64_t>{};
        }
    }
    if (dedupe_by_image) {
        auto waiting = image_task_waiting(**connection, task_type, payload, image_id);
        if (!waiting) return std::unexpected(db_error(waiting.error()));
        if (*waiting) return std::optional<std::int64_t>{};
    }
    auto id = insert(context, **connection, task_type, payload, priority);
    if (!id) return std::unexpected(db_error(id.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(db_error(committed.error()));
    return std::optional<std::int64_t>(*id);
}

}  // namespace

util::ApiResult<std::optional<std::int64_t>> enqueue_task(const TaskQueueContext& context, TaskType task_type,
                                                            const TaskPayload& payload, std::int32_t priority,
                                                            bool dedupe_by_image, std::int64_t image_id) {
    auto id = checked_insert(context, task_type, payload, priority, dedupe_by_image, image_id);
    if (id && *id) context.handle->wakeup.notify_all();
    return id;
}

}  // namespace mirrowdale::services::task_queue
