#pragma once
// `enqueue_task`, the one way to start background work: one "pending" row in the primary
// library's `task_queue`, unless an equal task already waits, and a wake-up for the idle workers.
//
// Equal means, for scans, verifications and completions of fast imports, the same directory of the
// same library (compared on the stored payload's members, never on its text) pending or running —
// only pending for a completion, so one that is running does not stop the next; and, when the
// caller asks for the per-image check, a pending or running task of the same type for the same
// image, directory and library.  The checks and the insert are one write transaction, so two
// callers racing with one task insert it once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::services::task_queue {

// Blocking.  The new row's id, nothing when skipped as a duplicate, or an internal error
// ("Connection pool error: {}", "Database error: {}").
util::ApiResult<std::optional<std::int64_t>> enqueue_task(const TaskQueueContext& context, TaskType task_type,
                                                            const TaskPayload& payload, std::int32_t priority,
                                                            bool dedupe_by_image = false, std::int64_t image_id = 0);

// One task of a bulk enqueue: its payload and the image its per-image check is keyed by.
struct ImageTask {
    TaskPayload payload;
    std::int64_t image_id;
};

// Rows written per transaction by `enqueue_image_tasks`.
inline constexpr std::size_t kEnqueueBatchRows = 5000;

struct BulkEnqueueOutcome {
    // Tasks `first` .. `first + count - 1` of the list, none of which went in.
    struct FailedBatch {
        std::size_t first;
        std::size_t count;
        std::string error;
    };
    std::int64_t queued = 0;
    std::vector<FailedBatch> failed;
};

// Blocking.  Queues many tasks of one type with the per-image check of `enqueue_task`, in the
// list's order, `batch_rows` to a write transaction: the rows queued, skipped and checked are those
// one `enqueue_task` per task would give, a task equal to one earlier in the list included, but a
// hundred thousand tasks cost a few dozen commits instead of one each.  A batch goes in whole or
// not at all; a failed one is reported and the next batch is tried.  The workers are woken after
// each batch that queued something.  Without a connection every batch fails with
// "Connection pool error: {}".
BulkEnqueueOutcome enqueue_image_tasks(const TaskQueueContext& context, TaskType task_type,
                                       std::span<const ImageTask> tasks, std::int32_t priority,
                                       std::size_t batch_rows = kEnqueueBatchRows);

}  // namespace mirrowdale::services::task_queue
