#pragma once
// Claiming: a worker takes the next eligible `task_queue` row — "pending", due, highest priority,
// then the one due first, then the oldest — and marks it "processing" with an update guarded by
// the same conditions, so of several workers that picked one row exactly one gets it. The claim
// counts the run in the row's `attempts` at once; the finish puts the count back to the failed
// runs once the run ends, so only a run that never ended (the process died) stays counted.

#include <cstdint>
#include <optional>
#include <string>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::services::task_queue {

// One claimed row.
struct QueuedTask {
    std::int64_t id = 0;
    std::string task_type;
    // The payload text; nothing when the column is NULL, which no enqueuer writes but the table
    // allows.  Such a task is failed by the worker rather than left to block the queue.
    std::optional<std::string> payload;
    // Runs counted before this one: failed ones, and ones that never came to an end.
    std::int64_t attempts = 0;
};

// Blocking: one pooled connection of the primary library's `library.db`.  Nothing when no row is
// eligible.  Errors: "Connection pool error: {}", "Database error: {}" (internal).
util::ApiResult<std::optional<QueuedTask>> claim_next_task(const TaskQueueContext& context);

}  // namespace mirrowdale::services::task_queue
