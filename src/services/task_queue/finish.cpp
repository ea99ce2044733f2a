/*
 * Records how a claimed run ended and arranges the next try when there is one. finish_task borrows
 * a connection and hands over to record, which writes the row as cancelled, completed, failed or
 * pending again, then reads the status back and returns it. The updates apply only while the row
 * is still "processing", so a status changed in the meantime is not overwritten, and the returned
 * word is what the row really holds. A retry also starts a detached timer that wakes the workers.
 */
#include "services/task_queue/finish.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;

// The message of a status read that found no row.
constexpr std::string_view kNoTaskRow = "no task row with id";

// A run that ended without failing gives back the attempt its claim counted.
constexpr std::string_view kCancelled =
    "UPDATE task_queue SET status = ?1, next_attempt_at = NULL, completed_at = ?4, attempts = ?5 "
    "WHERE id = ?2 AND status = ?3";
// Clears the error text that an earlier failed attempt may have left on the row.
constexpr std::string_view kCompleted =
    "UPDATE task_queue SET status = ?1, error_message = NULL, next_attempt_at = NULL, completed_at = ?4, "
    "attempts = ?5 WHERE id = ?2 AND status = ?3";
// Keeps the message and the raised count, and clears next_attempt_at because no further try is
// planned.
constexpr std::string_view kFailed =
    "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, next_attempt_at = NULL, "
    "completed_at = ?6 WHERE id = ?4 AND status = ?5";
// Puts the row back to waiting: the start and end times are cleared, and next_attempt_at holds the
// time the retry is due.
constexpr std::string_view kRetry =
    "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, next_attempt_at = ?4, "
    "started_at = NULL, completed_at = NULL WHERE id = ?5 AND status = ?6";

// A missing row is an error, not an empty status. Its text starts with kNoTaskRow, which
// finish_failure_may_pass looks for.
db::Result<std::string> read_status(db::Connection& connection, std::int64_t id) {
    TRY(status, db::query_one(
                    connection, "SELECT status FROM task_queue WHERE id = ?1",
                    [](db::Statement& st) { return st.column_string(0); }, id));
    if (!status) return std::unexpected(fmt::format("{} {}", kNoTaskRow, id));
    return std::move(*status);
}

// Doubles with each earlier failure: 0 gives 1 second, 1 gives 2, 3 gives 8. The clamp keeps the
// shift within the 64-bit type and rules out a negative count, which would be undefined.
std::int64_t retry_delay_seconds(std::int64_t earlier_failures) {
    return std::int64_t{1} << std::clamp<std::int64_t>(earlier_failures, 0, 30);
}

// The detached wait of a retry. A coroutine function that owns its parameters, not a capturing
// coroutine lambda (src/README.md, "Coroutines and g++ 12").
asio::awaitable<void> wake_after(std::shared_ptr<TaskQueueHandle> handle, std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple turns a timer error into a value instead of an exception, so the wake-up below
    // follows however the wait ended.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    handle->wakeup.notify_all();
}

db::Result<std::string> record(const TaskQueueContext& context, db::Connection& connection, const FinishRequest& r) {
    const auto processing = task_status_word(TaskStatus::Processing);
    const auto now = context.sqlite_now();
    // Cancellation is tested first, so whatever outcome the run left behind is not looked at.
    if (r.was_cancelled) {
        TRY_OK(db::execute_bound(connection, kCancelled, task_status_word(TaskStatus::Cancelled), r.task_id, processing,
                                 now, r.attempts));
        auto status = read_status(connection, r.task_id);
        if (status) util::log::info(kLogTarget, "[TaskQueue] Task #{} ({}) cancelled", r.task_id, r.task_type);
        return status;
    }
    if (r.outcome->has_value()) {
        TRY_OK(db::execute_bound(connection, kCompleted, task_status_word(TaskStatus::Completed), r.task_id, processing,
                                 now, r.attempts));
        return read_status(connection, r.task_id);
    }

    const std::string message = cut_chars(r.outcome->error().to_string(), kMaxErrorChars);
    // r.attempts is the count from before this run, so this failure adds one. If kMaxAttempts were
    // 3, a run with attempts 2 would reach 3 and fail for good.
    const std::int64_t count = r.attempts + 1;
    if (count >= kMaxAttempts || !r.retryable) {
        TRY_OK(db::execute_bound(connection, kFailed, task_status_word(TaskStatus::Failed), message, count, r.task_id,
                                 processing, now));
    } else {
        const auto due = util::to_sqlite_datetime(context.clock->now() + std::chrono::seconds(retry_delay_seconds(r.attempts)));
        TRY_OK(db::execute_bound(connection, kRetry, task_status_word(TaskStatus::Pending), message, count, due,
                                 r.task_id, processing));
    }
    TRY(status, read_status(connection, r.task_id));
    // The status read back decides, not the branch taken above, so no wake-up is scheduled for a
    // row that is not pending.
    if (status == task_status_word(TaskStatus::Pending)) {
        // count - 1 is r.attempts again, so the timer waits as long as the delay used for
        // next_attempt_at.
        const auto delay = retry_delay_seconds(count - 1);
        util::log::warn(kLogTarget, "[TaskQueue] Task #{} ({}) failed (attempt {}/{}), retrying in {}s: {}", r.task_id,
                        r.task_type, count, kMaxAttempts, delay, message);
        schedule_retry_wakeup(context, std::chrono::seconds(delay));
    } else {
        util::log::error(kLogTarget, "[TaskQueue] Task #{} ({}) permanently failed after {} attempts: {}", r.task_id,
                         r.task_type, count, message);
    }
    return status;
}

}  // namespace

util::ApiResult<std::string> finish_task(const TaskQueueContext& context, const FinishRequest& request) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    TRY_DB(status, record(context, *connection, request));
    return status;
}

// False only for the missing row, which trying again would not bring back. The comparison relies
// on the prefix being wrapped by db_error_text in the same way as the error finish_task returns.
bool finish_failure_may_pass(const util::ApiError& error) {
    return !error.message.starts_with(util::db_error_text(kNoTaskRow));
}

void schedule_retry_wakeup(const TaskQueueContext& context, std::chrono::steady_clock::duration delay) {
    // Without an executor there is nothing to run a timer on; the row still carries its due time.
    if (!context.executor) return;
    // Nobody awaits the timer, so it gets its own copy of the handle pointer and does not refer to
    // context.
    asio::co_spawn(context.executor, wake_after(context.handle, delay), asio::detached);
}

// Counts UTF-8 characters, not bytes, so a cut does not split a valid one. "aé€" takes 1 + 2 + 3
// bytes; with max_chars 2 the first 3 bytes are kept.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < max_chars) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes, and
        // 0xE2 >> 4 is 0xE, so three. A byte that fits no pattern counts as one.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence cut short by the end of the text, or with a stray byte, counts byte by byte.
        bool whole = i + len <= text.size();
        for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        i += whole ? len : 1;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

}  // namespace mirrowdale::services::task_queue
