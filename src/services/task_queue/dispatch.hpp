#pragma once
// Dispatch: `run_task` carries out one claimed task.  It resolves the task's library first (an
// unknown library fails the task before its type is even looked at), then hands the task to the
// runner of its type.  A type outside the seven words is completed with a warning, so an odd row
// is never retried.  The table of runners is a value, so the program uses the built-in one and a
// test can stand one runner in for another.

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "services/task_queue/cancel_token.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/finish.hpp"
#include "services/task_queue/task_types.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::task_queue {

// One task as its runner sees it.  Lives while the runner's coroutine runs.
struct TaskRun {
    TaskType type;
    const TaskPayload& payload;
    db::LibraryRef library;
    CancelToken token;
};

using TaskRunner = std::function<boost::asio::awaitable<TaskOutcome>(const TaskQueueContext&, const TaskRun&)>;

class RunnerTable {
public:
    // The product's runners.
    static const RunnerTable& built_in();

    void set(TaskType type, TaskRunner runner) { runners_[static_cast<std::size_t>(type)] = std::move(runner); }
    const TaskRunner& get(TaskType type) const { return runners_[static_cast<std::size_t>(type)]; }

private:
    std::array<TaskRunner, 7> runners_;
};

// Never throws; every trouble is a failed outcome.
boost::asio::awaitable<TaskOutcome> run_task(const TaskQueueContext& context, std::string_view task_type,
                                             const TaskPayload& payload, CancelToken token);

// False when the drive holding a watched directory is offline: neither the path nor any folder
// above it other than "/" exists.  Reads file-system metadata only.
bool drive_available(const std::filesystem::path& path);

// A blocking step's join failure as the task's error ("Task join error: ..." kept as it is).
template <class T>
util::ApiResult<T> joined(util::Joined<util::ApiResult<T>> result) {
    if (!result) return std::unexpected(util::ApiError::internal(std::move(result.error())));
    return std::move(*result);
}

}  // namespace mirrowdale::services::task_queue
