/*
 * Reads and edits the rows of `task_queue`. The readers turn rows into structs and leave out those
 * whose key columns hold an unexpected type; each writer is a single SQL statement, so it applies
 * whole or not at all. The count and the page share one filter: `filter_where` numbers its
 * placeholders and `bind_filter` fills them, so both must treat the fields in the same order.
 */
#include "db/queue_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// The first gap takes the WHERE clause or nothing, the other two the parameter numbers of limit
// and offset. `queue_task` reads the columns by position, so a change to this list must be made
// there too.
constexpr std::string_view kTaskPage =
    "SELECT id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, "
    "started_at, completed_at FROM task_queue {} ORDER BY CASE status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 "
    "WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, priority DESC, "
    "created_at DESC LIMIT ?{} OFFSET ?{}";

bool is_type(const Statement& s, int column, int type) { return s.column_type(column) == type; }

// The WHERE clause of the filter, its texts bound to ?1, ?2 in order.
std::string filter_where(const QueueTaskFilter& filter) {
    // Each number comes from the conditions gathered so far, so a filter on task type alone gives
    // `task_type = ?1`, while both together give `status = ?1 AND task_type = ?2`.
    std::vector<std::string> conditions;
    if (filter.status) conditions.push_back(fmt::format("status = ?{}", conditions.size() + 1));
    if (filter.task_type) conditions.push_back(fmt::format("task_type = ?{}", conditions.size() + 1));
    return conditions.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
}

// Binds the filter's texts; answers the next free parameter.
Result<int> bind_filter(Statement& statement, const QueueTaskFilter& filter) {
    int next = 1;
    // Same order as in `filter_where`; an absent field uses up no number.
    for (const auto* value : {&filter.status, &filter.task_type}) {
        if (!*value) continue;
        TRY_OK(statement.bind(next++, std::string_view(**value)));
    }
    return next;
}

std::optional<QueueTask> queue_task(const Statement& s) {
    // SQLite columns may hold values of another type than declared, so the types are checked
    // before reading. The payload only has to be non-null.
    if (!is_type(s, 0, SQLITE_INTEGER) || !is_type(s, 1, SQLITE_TEXT) || s.column_is_null(2) ||
        !is_type(s, 3, SQLITE_TEXT) || !is_type(s, 4, SQLITE_INTEGER) || !is_type(s, 5, SQLITE_INTEGER))
        return std::nullopt;
    return QueueTask{s.column_int64(0),         s.column_string(1),        s.column_string(2),
                     s.column_string(3),        s.column_int64(4),         s.column_int64(5),
                     s.column_optional_text(6), s.column_optional_text(7), s.column_optional_text(8),
                     s.column_optional_text(9), s.column_optional_text(10)};
}

Result<NamedCounts> named_counts(Connection& connection, std::string_view sql) {
    // GROUP BY puts NULL names in a group of their own, which has no text to serve as a key and is
    // left out.
    TRY(rows, query_all(connection, sql, [](Statement& s) {
            return is_type(s, 0, SQLITE_TEXT) ? std::optional(std::pair{s.column_string(0), s.column_int64(1)})
                                              : std::nullopt;
        }));
    return present_rows(std::move(rows));
}

}  // namespace

// Counts in SQL, so rows that `queue_task` would leave out are included.
Result<std::int64_t> count_queue_tasks(Connection& connection, const QueueTaskFilter& filter) {
    TRY(statement, connection.prepare(fmt::format("SELECT COUNT(*) FROM task_queue {}", filter_where(filter))));
    TRY_OK(bind_filter(statement, filter));
    TRY(row, statement.step());
    return row ? statement.column_int64(0) : 0;
}

Result<std::vector<QueueTask>> queue_task_page(Connection& connection, const QueueTaskFilter& filter,
                                               std::int64_t limit, std::int64_t offset) {
    // The numbers are part of the SQL text, so they are needed before it is prepared. With only a
    // status set, limit is ?2 and offset ?3.
    const int next = 1 + (filter.status ? 1 : 0) + (filter.task_type ? 1 : 0);
    TRY(statement, connection.prepare(fmt::format(kTaskPage, filter_where(filter), next, next + 1)));
    TRY_OK(bind_filter(statement, filter));
    TRY_OK(statement.bind(next, limit));
    TRY_OK(statement.bind(next + 1, offset));
    std::vector<QueueTask> tasks;
    for (;;) {
        TRY(row, statement.step());
        if (!row) return tasks;
        // A row left out here has already counted towards LIMIT, so a page can be shorter than
        // `limit` without being the last.
        if (auto task = queue_task(statement)) tasks.push_back(std::move(*task));
    }
}

Result<NamedCounts> queue_counts_by_status(Connection& connection) {
    return named_counts(connection, "SELECT status, COUNT(*) FROM task_queue GROUP BY status");
}

// A type with no pending or processing task gets no entry, not a zero.
Result<NamedCounts> unfinished_counts_by_type(Connection& connection) {
    return named_counts(connection,
                        "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') "
                        "GROUP BY task_type");
}

Result<std::vector<QueueFailure>> recent_queue_failures(Connection& connection) {
    // `completed_at IS NULL` is 0 for rows with a time and 1 for those without, so the latter come
    // last.
    TRY(rows, query_all(connection,
                        "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed' "
                        "ORDER BY completed_at IS NULL, completed_at DESC LIMIT 10",
                        [](Statement& s) -> std::optional<QueueFailure> {
                            if (!is_type(s, 0, SQLITE_INTEGER) || !is_type(s, 1, SQLITE_TEXT)) return std::nullopt;
                            return QueueFailure{s.column_int64(0), s.column_string(1), s.column_optional_text(2),
                                                s.column_int64(3)};
                        }));
    return present_rows(std::move(rows));
}

Result<void> delete_every_task(Connection& connection) { return execute_bound(connection, "DELETE FROM task_queue"); }

// Touches pending tasks only. They become 'failed', not 'cancelled', so `retry_failed_tasks` will
// queue them again.
Result<void> cancel_waiting_tasks(Connection& connection, std::optional<std::string_view> task_type) {
    constexpr std::string_view kGiveUp =
        "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user' WHERE status = 'pending'";
    if (!task_type) return execute_bound(connection, kGiveUp);
    return execute_bound(connection, fmt::format("{} AND task_type = ?1", kGiveUp), *task_type);
}

// Keeps the lowest id for each pair of type and payload: of equal tasks 3, 7 and 9, only 3 stays.
Result<void> delete_repeated_waiting_tasks(Connection& connection) {
    return execute_bound(connection,
                         "DELETE FROM task_queue WHERE status = ?1 AND id NOT IN (SELECT MIN(id) FROM task_queue "
                         "WHERE status = ?1 GROUP BY task_type, payload)",
                         std::string_view("pending"));
}

Result<void> delete_task(Connection& connection, std::int64_t task_id) {
    return execute_bound(connection, "DELETE FROM task_queue WHERE id = ?1", task_id);
}

Result<void> delete_waiting_tasks(Connection& connection) {
    return execute_bound(connection, "DELETE FROM task_queue WHERE status = 'pending'");
}

// Leaves `error_message` in place, so a task queued again still carries its last error.
Result<void> retry_failed_tasks(Connection& connection) {
    return execute_bound(connection,
                         "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, "
                         "started_at = NULL, completed_at = NULL WHERE status = 'failed'");
}

// `age` is an SQLite date modifier such as '-7 days'. A finished task without `completed_at`
// stays, since comparing NULL is never true.
Result<void> delete_finished_tasks(Connection& connection, std::string_view age) {
    return execute_bound(connection,
                         "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') AND "
                         "completed_at < datetime('now', ?1)",
                         age);
}

Result<std::vector<StoredPayload>> waiting_tag_payloads(Connection& connection) {
    TRY(rows, query_all(connection, "SELECT id, payload FROM task_queue WHERE task_type = 'tag' AND status = 'pending'",
                        [](Statement& s) {
                            return s.column_is_null(1)
                                       ? std::nullopt
                                       : std::optional(StoredPayload{s.column_int64(0), s.column_string(1)});
                        }));
    return present_rows(std::move(rows));
}

}  // namespace mirrowdale::db
