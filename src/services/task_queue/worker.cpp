#include "services/task_queue/worker.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/task_queue/claim.hpp"
#include "services/task_queue/dispatch.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;
using util::json;

json closing_event(const QueuedTask& task, const TaskPayload& payload, const std::string& status) {
    auto directory_id = payload_integer(payload, "directory_id");
    auto library_id = payload_text(payload, "library_id");
    return json{{"task_id", task.id},
                {"task_type", task.task_type},
                {"status", status},
                {"directory_id", directory_id ? json(*directory_id) : json(nullptr)},
                {"library_id", library_id ? json(*library_id) : json(nullptr)}};
}

// Runs the task, or fails it when its row has no payload at all: no later run can mend that, so
// it fails at once instead of standing first in the queue for ever.
asio::awaitable<std::pair<TaskOutcome, bool>> run_claimed(const TaskQueueContext& context, const QueuedTask& task,
                                                          const TaskPayload& payload, CancelToken token) {
    if (!task.payload)
        co_return std::pair{TaskOutcome(std::unexpected(ApiError::internal("Task has no payload"))), false};
    auto outcome = co_await run_task(context, task.task_type, payload, std::move(token));
    co_return std::pair{std::move(outcome), true};
}

// What recording a task's end needs once the run's own frame is gone.
struct PendingEnd {
    std::int64_t task_id = 0;
    std::string task_type;
    std::int64_t attempts = 0;
    TaskOutcome outcome;
    bool was_cancelled = false;
    bool retryable = true;
    json closing;  // the closing event without its status

    FinishRequest request() const { return {task_id, task_type, attempts, &outcome, was_cancelled, retryable}; }
};

void announce_end(const TaskQueueContext& context, json closing, const std::string& status) {
    const bool completed = status == task_status_word(TaskStatus::Completed);
    closing["status"] = status;
    broadcast_event(context.events->library_events, completed ? "task_completed" : "task_updated", std::move(closing));
}

// Keeps trying to record an end that could not be written (a full disk, a database locked for
// long) for as long as the queue runs, at a steady pause, so the row leaves "processing" once
// the trouble passes instead of blocking scans of its directory until a restart.
asio::awaitable<void> record_end_later(TaskQueueContext context, std::shared_ptr<const PendingEnd> end) {
    while (context.handle->running.load()) {
        co_await util::sleep_for(context.timings.finish_later_pause);
        auto finish = [&context, &end] {
            auto request = end->request();
            return finish_task(context, request);
        };
        auto finish_joined = co_await util::blocking(std::move(finish));
        auto status = joined(std::move(finish_joined));
        if (status) {
            util::log::info(kLogTarget, "[TaskQueue] Recorded the end of task #{} ({}) late: {}", end->task_id,
                            end->task_type, *status);
            announce_end(context, end->closing, *status);
            co_return;
        }
        if (!finish_failure_may_pass(status.error())) co_return;
    }
}

// Records the task's end, trying again after a pause while the write fails: a database busy for
// a moment must not leave the task "processing". A row that is gone is not tried again. When
// every try fails, the end is handed to `record_end_later` and the worker goes on; a stop of the
// program before that succeeds leaves the row to the next start, which takes it back.
asio::awaitable<util::ApiResult<std::string>> record_end(const TaskQueueContext& context,
                                                         std::shared_ptr<const PendingEnd> end) {
    const int tries = std::max(context.timings.finish_tries, 1);
    auto pause = context.timings.finish_retry_pause;
    for (int attempt = 1;; ++attempt) {
        auto finish = [&context, &end] {
            auto request = end->request();
            return finish_task(context, request);
        };
        auto finish_joined = co_await util::blocking(std::move(finish));
        auto status = joined(std::move(finish_joined));
        if (status || !finish_failure_may_pass(status.error())) co_return status;
        if (attempt == tries) {
            util::log::error(
                kLogTarget,
                "[TaskQueue] Could not record the end of task #{} ({}) in {} tries: {}; trying again "
                "every {}s",
                end->task_id, end->task_type, tries, status.error().to_string(),
                std::chrono::duration_cast<std::chrono::seconds>(context.timings.finish_later_pause).count());
            if (context.executor) asio::co_spawn(context.executor, record_end_later(context, end), asio::detached);
            co_return status;
        }
        util::log::warn(kLogTarget, "[TaskQueue] Recording the end of task #{} ({}) failed (try {}/{}): {}",
                        end->task_id, end->task_type, attempt, tries, status.error().to_string());
        co_await util::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace

asio::awaitable<util::ApiResult<bool>> process_next_task(const TaskQueueContext& context) {
    // Closures for the blocking pool are named and hold only pointers and plain values
    // (src/README.md, "Coroutines and g++ 12").
    auto claim = [&context] { return claim_next_task(context); };
    auto claim_joined = co_await util::blocking(std::move(claim));
    CO_TRY(claimed, joined(std::move(claim_joined)));
    if (!claimed) co_return false;
    const QueuedTask& task = *claimed;

    util::log::info(kLogTarget, "[TaskQueue] Processing task #{} ({}) [attempt {}]", task.id, task.task_type,
                    task.attempts + 1);
    broadcast_event(context.events->library_events, "task_started",
                    json{{"task_id", task.id}, {"task_type", task.task_type}});

    TaskPayload payload = nullptr;
    if (task.payload) {
        if (auto parsed = util::parse_json(*task.payload)) payload = std::move(*parsed);
    }

    CancelToken token;
    context.handle->cancel_tokens.insert(task.id, token);
    auto [outcome, retryable] = co_await run_claimed(context, task, payload, token);
    context.handle->cancel_tokens.remove(task.id);
    const bool was_cancelled = token.is_cancelled();

    auto end = std::make_shared<PendingEnd>(PendingEnd{task.id, task.task_type, task.attempts, std::move(outcome),
                                                       was_cancelled, retryable, closing_event(task, payload, "")});
    CO_TRY(status, co_await record_end(context, end));
    announce_end(context, end->closing, status);
    co_return true;
}

asio::awaitable<void> task_worker_loop(TaskQueueContext context, std::size_t worker_index) {
    util::log::info(kLogTarget, "[TaskQueue] Worker {} started", worker_index);
    auto& handle = *context.handle;
    while (handle.running.load()) {
        if (handle.paused.load()) {
            co_await util::sleep_for(context.timings.paused_poll);
            continue;
        }
        auto processed = co_await process_next_task(context);
        if (!processed) {
            util::log::error(kLogTarget, "[TaskQueue] Worker {} error: {}", worker_index, processed.error().to_string());
            co_await util::sleep_for(context.timings.error_pause);
        } else if (!*processed) {
            co_await handle.wakeup.wait_for(context.timings.idle_wait);
        }
    }
    util::log::info(kLogTarget, "[TaskQueue] Worker {} stopped", worker_index);
}

}  // namespace mirrowdale::services::task_queue
