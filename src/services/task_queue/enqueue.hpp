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

#include <cstdint>
#include <optional>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::services::task_queue {

// Blocking.  The new row's id, nothing when skipped as a duplicate, or an internal error
// ("Connection pool error: {}", "Database error: {}").
util::ApiResult<std::optional<std::int64_t>> enqueue_task(const TaskQueueContext& context, TaskType task_type,
                                                            const TaskPayload& payload, std::int32_t priority,
                                                            bool dedupe_by_image = false, std::int64_t image_id = 0);

}  // namespace mirrowdale::services::task_queue
