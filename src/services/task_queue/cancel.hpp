#pragma once
// Cancelling one task: a waiting, running or failed task becomes "cancelled" at once; a running
// one also has its token set, so a runner that looks at it stops early, and the worker's own
// recording leaves the row cancelled.  Finished tasks are refused.

#include <cstdint>
#include <string>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"

namespace mirrowdale::services::task_queue {

// Blocking.  Answers the status the row had before.  Errors: not found "Task {} not found"; bad
// request "Task {} is already {}" for a completed or cancelled row; internal
// "Connection pool error: {}" / "Database error: {}".  The token is set only after the row was
// written.
util::ApiResult<std::string> cancel_queued_task(const TaskQueueContext& context, std::int64_t task_id);

// Blocking.  Ends every waiting and running task of a directory that is being removed: the rows
// become "cancelled" and the running ones have their tokens set, so no task goes on working for
// a directory that is gone.  `library_uuid` is the directory's library (tasks of the primary
// library may name it "primary" or carry no library).  Answers how many rows it cancelled.
util::ApiResult<std::int64_t> cancel_directory_tasks(const TaskQueueContext& context, const std::string& library_uuid,
                                                     std::int64_t directory_id);

}  // namespace mirrowdale::services::task_queue
