/*
 * Gathers the state's handles into a task-queue context and enqueues through it. Each enqueue
 * builds a fresh context, so it works with the handles the state holds at that moment.
 */
#include "state/task_queue_access.hpp"

#include "services/addons/manager.hpp"

#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/handle.hpp"
#include "services/task_queue/library_image_store.hpp"

namespace mirrowdale::state {

services::task_queue::TaskQueueContext task_queue_context(const AppState& state, boost::asio::any_io_executor executor) {
    services::task_queue::TaskQueueContext context;
    context.libraries = state->libraries;
    context.events = state->events;
    context.handle = state->task_queue;
    // Empty when the caller gave none, as enqueue_task does below; a context that is to run
    // workers needs a real one.
    context.executor = std::move(executor);
    context.addons = state->addons;
    // The image store and the age-detection function come from the task-queue service, not from
    // the state passed in.
    context.image_store = services::task_queue::library_image_store();
    context.queue_age_detection = services::task_queue::queue_age_detection;
    return context;
}

util::ApiResult<std::optional<std::int64_t>> enqueue_task(const AppState& state, services::task_queue::TaskType type,
                                                    const services::task_queue::TaskPayload& payload,
                                                    std::int32_t priority, bool dedupe_by_image,
                                                    std::int64_t image_id) {
    return services::task_queue::enqueue_task(task_queue_context(state), type, payload, priority, dedupe_by_image,
                                              image_id);
}

}  // namespace mirrowdale::state
