#pragma once
// Recording a run's outcome: completed; back to "pending" 1 s and then 2 s later after the first
// and second failure; "failed" after the third; "cancelled" when the task's token was set during
// the run, whatever it answered.  Every write applies only while the row is still "processing",
// so a row cancelled, reset or deleted meanwhile keeps what the other party wrote; the status read
// back afterwards is the answer, so the worker announces the row's real state.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/api_error.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/task_types.hpp"

namespace mirrowdale::services::task_queue {

inline constexpr std::int64_t kMaxAttempts = 3;
// Messages are stored and logged cut to this many characters.
inline constexpr std::size_t kMaxErrorChars = 4096;

using TaskOutcome = util::ApiResult<void>;

struct FinishRequest {
    std::int64_t task_id = 0;
    std::string_view task_type;
    // Failed runs recorded before this run.
    std::int64_t attempts = 0;
    const TaskOutcome* outcome = nullptr;
    bool was_cancelled = false;
    // False for a failure no later run can mend: the task fails at once.
    bool retryable = true;
};

// Blocking.  Answers the row's status after the write, or "Connection pool error: {}" /
// "Database error: {}" (a row deleted while it ran gives the latter).
util::ApiResult<std::string> finish_task(const TaskQueueContext& context, const FinishRequest& request);

// Whether a failed `finish_task` may succeed when tried again: anything but a row that is gone.
bool finish_failure_may_pass(const util::ApiError& error);

// Spawns a detached wait of `delay` on the context's executor that then wakes every waiting worker.
void schedule_retry_wakeup(const TaskQueueContext& context, std::chrono::steady_clock::duration delay);

// The first `max_chars` Unicode scalar values of UTF-8 text (bytes of a broken sequence count
// one each), never cutting inside a character.
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace mirrowdale::services::task_queue
