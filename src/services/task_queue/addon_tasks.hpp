#pragma once
// The two tasks that call add-ons over loopback HTTP: automatic tagging through "auto-tagger"
// (POST {base}/predict, 60 s) and age detection through "age-detector" (POST {base}/detect,
// 120 s).  A tag task fails, and so is retried, whenever the tagger cannot answer; an age task
// completes with a warning instead, since the age guardian queues it again later.

#include <boost/asio/awaitable.hpp>

#include "services/task_queue/dispatch.hpp"

namespace mirrowdale::services::task_queue {

boost::asio::awaitable<TaskOutcome> run_tag_task(const TaskQueueContext& context, const TaskRun& run);
boost::asio::awaitable<TaskOutcome> run_age_detect_task(const TaskQueueContext& context, const TaskRun& run);

}  // namespace mirrowdale::services::task_queue
