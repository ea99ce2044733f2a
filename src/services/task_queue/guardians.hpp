#pragma once
// The tag and age guardians: long-lived tasks that keep automatic tagging and age detection going
// for the watched directories that ask for it, while the add-on that does the work is running.
// They queue tasks only; the workers run them.
//
// The tag guardian takes at most 50 untagged pictures of a directory per sweep.  It never lets a
// directory's first rows starve the rest: videos are left out in the query, each picture counts
// once however many files it has, and a cursor per directory carries on after the last picture of
// the previous sweep, starting over once a sweep reaches the directory's end.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "services/task_queue/context.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::task_queue {

inline constexpr std::int64_t kTagGuardianBatch = 50;

struct GuardianTimings {
    std::chrono::steady_clock::duration tag_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration age_first_wait = std::chrono::seconds(30);
    std::chrono::steady_clock::duration age_interval = std::chrono::seconds(300);
};

// Where each directory's next tag sweep carries on: (library uuid, directory id) to the last image
// id queued from it.  Held by the loop; only the sweep touches it.
using TagGuardianCursor = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

// Blocking.  Queues tag tasks for untagged pictures of every enabled auto-tagging directory of
// every open library; answers how many rows were inserted.
util::ApiResult<std::uint32_t> tag_guardian_sweep(const TaskQueueContext& context, TagGuardianCursor& cursor);

// Blocking.  Queues age detection for every picture of the directory without a stored result,
// when its `auto_age_detect` flag is set; answers how many rows were inserted.
util::ApiResult<std::int64_t> queue_age_detection(const TaskQueueContext& context, const db::Library& library,
                                                  std::int64_t directory_id);

// Blocking.  `queue_age_detection` for every enabled age-detecting directory of every library.
util::ApiResult<void> age_guardian_sweep(const TaskQueueContext& context);

// Run until they read the queue's `running` flag false after a wait.
boost::asio::awaitable<void> tag_guardian_loop(TaskQueueContext context, GuardianTimings timings = {});
boost::asio::awaitable<void> age_guardian_loop(TaskQueueContext context, GuardianTimings timings = {});

}  // namespace mirrowdale::services::task_queue
