#include "services/task_queue/addon_tasks.hpp"

namespace mirrowdale::services::task_queue {

boost::asio::awaitable<TaskOutcome> run_tag_task(const TaskQueueContext&, const TaskRun&) {
    co_return std::unexpected(server::ApiError::internal("not yet"));
}
boost::asio::awaitable<TaskOutcome> run_age_detect_task(const TaskQueueContext&, const TaskRun&) {
    co_return std::unexpected(server::ApiError::internal("not yet"));
}

}  // namespace mirrowdale::services::task_queue
