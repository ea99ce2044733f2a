#pragma once
// Completing the fast imports of one directory: thumbnails for the images that lack one, made on
// 1 to 8 threads; then, one image at a time, the perceptual hash (copied from another directory of
// the library that already holds the same content, else computed) and the width, height and
// duration of videos; then age detection is queued for the directory.  Progress goes out as
// "task_progress"; cancelling the task stops it between images.  Which images need work is decided
// afresh from the database and the disk every time, so a stopped run is simply repeated.

#include <cstdint>
#include <optional>
#include <string>

#include "db/library.hpp"
#include "util/api_error.hpp"
#include "services/task_queue/cancel_token.hpp"
#include "services/task_queue/context.hpp"

namespace mirrowdale::services::task_queue {

// Threads of the thumbnail pass: the processors available (4 when unknown), or the value of
// MIRROWDALE_TASK_QUEUE_WORKERS when it is an unsigned number; then held between 1 and 8.
unsigned thumbnail_thread_count(const std::optional<std::string>& environment, std::optional<unsigned> processors);

// Blocking; starts and joins the thumbnail threads itself.
util::ApiResult<void> run_complete_directory_imports(const TaskQueueContext& context, const db::Library& library,
                                                       const CancelToken& token, std::int64_t directory_id);

}  // namespace mirrowdale::services::task_queue
