#pragma once
// The task queue as the application state reaches it: the queue's context built from the state's
// own handles (libraries, event bus, queue control), and the enqueue that routes and services use.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "util/api_error.hpp"
#include "state/app_state.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::state {

// `executor` runs the workers and their retry wake-ups; enqueueing never uses it.
services::task_queue::TaskQueueContext task_queue_context(const AppState& state, boost::asio::any_io_executor executor = {});

// Blocking: `enqueue_task` of the queue on the state's primary library.  The new row's id, or
// nothing when an equal task already waits (with `dedupe_by_image`, also one for `image_id`).
util::ApiResult<std::optional<std::int64_t>> enqueue_task(const AppState& state, services::task_queue::TaskType type,
                                                    const services::task_queue::TaskPayload& payload,
                                                    std::int32_t priority, bool dedupe_by_image = false,
                                                    std::int64_t image_id = 0);

}  // namespace mirrowdale::state
