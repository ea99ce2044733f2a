#pragma once
// The `task_queue` table of library.db as the queue's pages and clean-ups read and change it (the
// worker's own reads and writes are the task queue service's).  Every read answers the whole
// result or the error that stopped it, never fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// What a page of tasks filters by; each that is set must hold.
struct QueueTaskFilter {
    std::optional<std::string> status;
    std::optional<std::string> task_type;
};

struct QueueTask {
    std::int64_t id;
    std::string task_type;
    std::string payload;  // as stored: JSON, or not
    std::string status;
    std::int64_t priority;
    std::int64_t attempts;
    std::optional<std::string> error_message, next_attempt_at, created_at, started_at, completed_at;
};

Result<std::int64_t> count_queue_tasks(Connection& connection, const QueueTaskFilter& filter);
// `limit` rows from `offset` on: running first, then waiting, failed, cancelled and completed;
// higher priority and newer rows first within a status.  A row that is not a task (no payload, an
// id or a count that is not an integer, a type or status that is not a text) still takes its
// place in the page but is left out of the answer.
Result<std::vector<QueueTask>> queue_task_page(Connection& connection, const QueueTaskFilter& filter,
                                               std::int64_t limit, std::int64_t offset);

using NamedCounts = std::vector<std::pair<std::string, std::int64_t>>;
// The tasks per status, and the waiting or running ones per type; a status or type that is not a
// text is not counted.
Result<NamedCounts> queue_counts_by_status(Connection& connection);
Result<NamedCounts> unfinished_counts_by_type(Connection& connection);

struct QueueFailure {
    std::int64_t id;
    std::string task_type;
    std::optional<std::string> error_message;
    std::int64_t attempts;
};
// The ten latest failures, latest first (those never completed last); rows whose id is not an
// integer or whose type is not a text are left out.
Result<std::vector<QueueFailure>> recent_queue_failures(Connection& connection);

// Each deletes or changes rows; `connection.changes()` tells how many.
Result<void> delete_every_task(Connection& connection);
// Waiting tasks (of that type) become failed, "Cancelled by user".
Result<void> cancel_waiting_tasks(Connection& connection, std::optional<std::string_view> task_type);
// Waiting tasks that repeat the type and payload of an older waiting one.
Result<void> delete_repeated_waiting_tasks(Connection& connection);
Result<void> delete_task(Connection& connection, std::int64_t task_id);
Result<void> delete_waiting_tasks(Connection& connection);
// Failed tasks wait again, from their first attempt.
Result<void> retry_failed_tasks(Connection& connection);
// Completed, failed and cancelled tasks that finished before now shifted by `age` (an SQLite
// time modifier, "-24 hours"); one SQLite cannot apply removes nothing.
Result<void> delete_finished_tasks(Connection& connection, std::string_view age);

struct StoredPayload {
    std::int64_t id;
    std::string payload;
};
// The waiting tag tasks that have a payload.
Result<std::vector<StoredPayload>> waiting_tag_payloads(Connection& connection);

}  // namespace mirrowdale::db
