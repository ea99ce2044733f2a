#pragma once
// The runners of the directory-level tasks: scanning a watched directory, completing its fast
// imports, verifying its file records, and extracting one image's generation metadata.

#include <boost/asio/awaitable.hpp>

#include "services/task_queue/dispatch.hpp"

namespace mirrowdale::services::task_queue {

boost::asio::awaitable<TaskOutcome> run_scan_directory(const TaskQueueContext& context, const TaskRun& run);
boost::asio::awaitable<TaskOutcome> run_complete_imports(const TaskQueueContext& context, const TaskRun& run);
boost::asio::awaitable<TaskOutcome> run_verify_files(const TaskQueueContext& context, const TaskRun& run);
boost::asio::awaitable<TaskOutcome> run_extract_metadata(const TaskQueueContext& context, const TaskRun& run);

}  // namespace mirrowdale::services::task_queue
