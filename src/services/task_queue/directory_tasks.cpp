#include "services/task_queue/directory_tasks.hpp"

#include <fmt/format.h>

namespace mirrowdale::services::task_queue {

namespace {
using server::ApiError;
TaskOutcome unavailable(const TaskRun& run) {
    return std::unexpected(ApiError::internal(fmt::format("Task type {} is not available yet", task_type_word(run.type))));
}
}  // namespace

boost::asio::awaitable<TaskOutcome> run_scan_directory(const TaskQueueContext&, const TaskRun& run) { co_return unavailable(run); }
boost::asio::awaitable<TaskOutcome> run_complete_imports(const TaskQueueContext&, const TaskRun& run) { co_return unavailable(run); }
boost::asio::awaitable<TaskOutcome> run_verify_files(const TaskQueueContext&, const TaskRun& run) { co_return unavailable(run); }
boost::asio::awaitable<TaskOutcome> run_extract_metadata(const TaskQueueContext&, const TaskRun& run) { co_return unavailable(run); }

}  // namespace mirrowdale::services::task_queue
