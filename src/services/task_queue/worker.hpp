#pragma once
// The worker loop: claim the next task, announce it, run it, record its outcome, announce that —
// until `running` is found false.  A worker claims nothing while `paused` is set, rests until a
// wake-up (or its idle limit) when nothing is due, and pauses after an error; no error ever ends
// a worker.  A task that is running is never interrupted by the flags: they are read only at the
// top of the loop.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"

namespace mirrowdale::services::task_queue {

boost::asio::awaitable<void> task_worker_loop(TaskQueueContext context, std::size_t worker_index);

// One iteration: true when a task was claimed and its outcome recorded, false when nothing was
// eligible.  Events: "task_started" after the claim; "task_completed" or "task_updated" after the
// outcome was recorded (none when recording failed).  A failed recording is tried again
// `timings.finish_tries` times in all, each failure logged; after the last the row stays
// "processing" until the next start of the queue takes it back.
boost::asio::awaitable<util::ApiResult<bool>> process_next_task(const TaskQueueContext& context);

}  // namespace mirrowdale::services::task_queue
