/*
 * Puts tasks into the primary library's queue and wakes the workers once the rows are committed. A
 * single enqueue goes through checked_insert, which runs the directory check, the optional image
 * check and the insert in one transaction. A bulk enqueue holds one connection and gives each
 * slice of its list to write_batch, which applies the image check alone. Both paths share
 * image_task_waiting and insert, so they judge image duplicates and write rows alike.
 */
#include "services/task_queue/enqueue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;

namespace {

using util::ApiError;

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

// A new row starts with no attempts counted. The five placeholders follow the order in which
// insert passes its values.
constexpr std::string_view kInsert =
    "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";

// These types are compared by directory without the caller asking. Other types are inserted
// unchecked unless dedupe_by_image is set.
bool is_directory_scoped(TaskType type) {
    return type == TaskType::ScanDirectory || type == TaskType::VerifyFiles || type == TaskType::CompleteDirectoryImports;
}

// Any failure of this check counts as "no duplicate": it must never stop work from being queued.
bool directory_task_waiting(db::Connection& connection, TaskType type, std::int64_t directory_id,
                            const std::string& library_id) {
    // The query takes two status words. For a completion both are "pending", so a running one does
    // not match; scans and verifications get "pending" and "processing".
    const auto second = type == TaskType::CompleteDirectoryImports ? TaskStatus::Pending : TaskStatus::Processing;
    auto waiting = db::query_one(
        connection, kDirectoryDuplicates, [](db::Statement& st) { return st.column_int64(0) > 0; },
        task_type_word(type), task_status_word(TaskStatus::Pending), task_status_word(second), directory_id,
        library_id);
    return waiting && waiting->value_or(false);
}

// The duplicate check and the insert are kept statements: a bulk enqueue repeats them per task.
db::Result<bool> image_task_waiting(db::Connection& connection, TaskType type, const TaskPayload& payload,
                                    std::int64_t image_id) {
    // Only the presence of a row counts, so the reader returns a constant. The directory is
    // compared with IS because a task without one has to match another without one, and = against
    // NULL would match nothing. Unlike the directory check, an error here is passed on and stops
    // the insert.
    TRY(row, db::query_one(
                 db::kept, connection, kImageDuplicates, [](db::Statement&) { return true; }, task_type_word(type),
                 image_id, payload_integer(payload, "directory_id"), payload_library_id(payload)));
    return row.has_value();
}

db::Result<std::int64_t> insert(const TaskQueueContext& context, db::Connection& connection, TaskType type,
                                const TaskPayload& payload, std::int32_t priority) {
    TRY_OK(db::execute_bound(db::kept, connection, kInsert, task_type_word(type), util::to_compact(payload),
                             task_status_word(TaskStatus::Pending), static_cast<std::int64_t>(priority),
                             context.sqlite_now()));
    // SQLite keeps this id per connection, so it has to be read on the connection that did the
    // insert and before that connection inserts again.
    return connection.last_insert_rowid();
}

// One batch of a bulk enqueue in one write transaction: how many went in, or why none did.
db::Result<std::int64_t> write_batch(const TaskQueueContext& context, db::Connection& connection, TaskType type,
                                     std::span<const ImageTask> tasks, std::int32_t priority) {
    // The checks run on the connection that inserts, so they see rows this batch has already
    // added. With images 7, 7 and 9 and nothing waiting, the second 7 is skipped and the result is
    // 2. An error returns before the commit, and none of the batch is kept.
    TRY(transaction, db::Transaction::begin(connection));
    std::int64_t queued = 0;
    for (const auto& task : tasks) {
        TRY(waiting, image_task_waiting(connection, type, task.payload, task.image_id));
        if (waiting) continue;
        TRY_OK(insert(context, connection, type, task.payload, priority));
        ++queued;
    }
    TRY_OK(transaction.commit());
    return queued;
}

// The checks and the insert; the connection is back in the pool when this returns.
util::ApiResult<std::optional<std::int64_t>> checked_insert(const TaskQueueContext& context, TaskType task_type,
                                                              const TaskPayload& payload, std::int32_t priority,
                                                              bool dedupe_by_image, std::int64_t image_id) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    TRY_DB(transaction, db::Transaction::begin(*connection));

    if (is_directory_scoped(task_type)) {
        // A payload without a directory_id has nothing to compare, so it goes on to the insert.
        if (auto directory_id = payload_integer(payload, "directory_id");
            directory_id &&
            directory_task_waiting(*connection, task_type, *directory_id, payload_library_id(payload))) {
            util::log::debug(kLogTarget, "[TaskQueue] Skipping duplicate {} for directory #{}", task_type_word(task_type),
                             *directory_id);
            // An empty optional inside a successful result means "skipped", which callers have to
            // tell apart from an error. Nothing has been written at this point, so leaving without
            // a commit loses nothing.
            return std::optional<std::int64_t>{};
        }
    }
    if (dedupe_by_image) {
        TRY_DB(waiting, image_task_waiting(*connection, task_type, payload, image_id));
        if (waiting) return std::optional<std::int64_t>{};
    }
    TRY_DB(id, insert(context, *connection, task_type, payload, priority));
    TRY_DB_OK(transaction.commit());
    return std::optional<std::int64_t>(id);
}

}  // namespace

util::ApiResult<std::optional<std::int64_t>> enqueue_task(const TaskQueueContext& context, TaskType task_type,
                                                            const TaskPayload& payload, std::int32_t priority,
                                                            bool dedupe_by_image, std::int64_t image_id) {
    auto id = checked_insert(context, task_type, payload, priority, dedupe_by_image, image_id);
    // The first test is for success, the second for an id being present, not for its value. Waking
    // comes after the commit, so a worker that looks at once can find the row.
    if (id && *id) context.handle->wakeup.notify_all();
    return id;
}

BulkEnqueueOutcome enqueue_image_tasks(const TaskQueueContext& context, TaskType task_type,
                                       std::span<const ImageTask> tasks, std::int32_t priority,
                                       std::size_t batch_rows) {
    BulkEnqueueOutcome outcome;
    // An empty list returns before a connection is borrowed, with nothing queued and nothing
    // failed.
    if (tasks.empty()) return outcome;
    auto connection = context.primary().pool.get();
    if (!connection) {
        // Without a connection, one entry starting at 0 covers the whole list instead of one entry
        // per batch.
        outcome.failed.push_back({0, tasks.size(), util::pool_error(connection.error()).message});
        return outcome;
    }
    // A batch size of 0 would leave first where it is and the loop would not end.
    batch_rows = std::max<std::size_t>(batch_rows, 1);
    for (std::size_t first = 0; first < tasks.size(); first += batch_rows) {
        // The last batch takes what remains: 12000 tasks at 5000 per batch give slices of 5000,
        // 5000 and 2000, starting at 0, 5000 and 10000.
        const auto batch = tasks.subspan(first, std::min(batch_rows, tasks.size() - first));
        auto queued = write_batch(context, **connection, task_type, batch, priority);
        if (!queued) {
            outcome.failed.push_back({first, batch.size(), util::db_error_text(queued.error())});
            // Earlier batches are already committed and stay queued; the failed range tells the
            // caller which tasks to submit again.
            continue;
        }
        outcome.queued += *queued;
        // A batch made up of duplicates queues 0 and wakes nobody.
        if (*queued) context.handle->wakeup.notify_all();
    }
    return outcome;
}

}  // namespace mirrowdale::services::task_queue
