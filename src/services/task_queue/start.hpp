#pragma once
// Starting the queue: rows left "processing" by an earlier run go back to "pending", then N
// workers start on the runtime.  N comes from `MIRROWDALE_TASK_QUEUE_WORKERS` when it holds an
// unsigned decimal number, else from a `task_queue_workers` setting row, else half the processors
// but at least 2; 0 counts as 1, and a count above kMaxWorkers is cut to it with a Warn line —
// every worker may hold a connection of the main database, whose pool is small.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::services::task_queue {

inline constexpr std::size_t kMaxWorkers = 32;

// Digits with an optional leading "+", nothing else, no overflow of 64 bits.
std::optional<std::uint64_t> parse_worker_count(std::string_view text);

struct WorkerCountSources {
    std::optional<std::string> environment;  // the variable's value, when set
    std::optional<std::string> setting;      // the settings row's value, when there is one
    std::optional<unsigned> processors;      // nothing when it cannot be determined
};

// The rule above, with the Warn line when the count is cut.
std::size_t decide_worker_count(const WorkerCountSources& sources);

// The sources as this process sees them (the setting read from the primary library).  Blocking.
WorkerCountSources current_worker_count_sources(const TaskQueueContext& context);

// Blocking: "pending" again for every "processing" row; answers how many changed.
util::ApiResult<std::int64_t> reset_stuck_tasks(const TaskQueueContext& context);

// Sets `running` (a second start only logs "[TaskQueue] Already running"), resets stuck tasks
// and spawns the workers on the context's executor.  Never fails; troubles are logged.
boost::asio::awaitable<void> start_task_queue(TaskQueueContext context);

}  // namespace mirrowdale::services::task_queue
