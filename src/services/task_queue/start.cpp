/*
 * Brings the queue up in a fixed order: claim the `running` flag, deal with rows left
 * "processing", settle the number of workers, then spawn them and the two guardian loops. The rows
 * must be reset before a worker runs, because the updates match by status alone and would also set
 * back a task a new worker had just taken. Database work goes through `util::blocking`, and
 * trouble there is logged or leads to a fallback, so the workers start regardless.
 */
#include "services/task_queue/start.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "services/task_queue/finish.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/log_target.hpp"
#include "services/task_queue/worker.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
using util::ApiError;

// A row left "processing" by a run that counted its attempt and never ended: after as many such
// runs as a task has attempts it fails for good, so a file that takes the process down cannot
// bring it down again at every start.
constexpr std::string_view kFailInterrupted =
    "UPDATE task_queue SET status = ?1, error_message = ?2, next_attempt_at = NULL, completed_at = ?5 "
    "WHERE status = ?3 AND COALESCE(attempts, 0) >= ?4";

// `attempts` is left as it is, so interrupted runs keep adding up until kFailInterrupted matches
// the row.
constexpr std::string_view kResetStuck =
    "UPDATE task_queue\n"
    "         SET status = ?1, next_attempt_at = NULL, started_at = NULL\n"
    "         WHERE status = ?2";

std::optional<std::string> read_setting(db::Connection& connection) {
    auto value = db::query_one(
        connection, "SELECT value FROM settings WHERE key = ?1",
        [](db::Statement& st) { return st.column_optional_text(0); }, "task_queue_workers");
    // A failed query and a missing row give the same answer, so the choice simply moves on to the
    // processor count.
    if (!value || !*value) return std::nullopt;
    return std::move(**value);
}

}  // namespace

// `from_chars` takes no plus sign itself, hence the one stripped here: "+8" gives 8, while "++8",
// "-1" and " 8" give nothing.
std::optional<std::uint64_t> parse_worker_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit without an error, so the end is compared too; otherwise
    // "8x" would count as 8.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A source that does not parse is passed over, not taken as 0: environment "abc" with setting "6"
// gives 6. Without either, 12 processors give 6 and 3 give 2 (3 / 2 is 1, raised to 2); an unknown
// number also gives 2.
std::size_t decide_worker_count(const WorkerCountSources& sources) {
    std::optional<std::uint64_t> chosen;
    if (sources.environment) chosen = parse_worker_count(*sources.environment);
    if (!chosen && sources.setting) chosen = parse_worker_count(*sources.setting);
    std::uint64_t count = chosen ? std::max<std::uint64_t>(*chosen, 1)
                                 : std::max<std::uint64_t>(sources.processors.value_or(0) / 2, 2);
    // The cut applies to the processor default as well: 128 processors give 64, which becomes 32.
    if (count > kMaxWorkers) {
        util::log::warn(kLogTarget, "[TaskQueue] Worker count {} is above the maximum of {}; starting {} worker(s)",
                        count, kMaxWorkers, kMaxWorkers);
        count = kMaxWorkers;
    }
    return static_cast<std::size_t>(count);
}

WorkerCountSources current_worker_count_sources(const TaskQueueContext& context) {
    WorkerCountSources sources;
    if (const char* env = std::getenv("MIRROWDALE_TASK_QUEUE_WORKERS")) sources.environment = env;
    // The setting is queried only when the environment holds no usable number; if no connection
    // can be had it stays unset.
    if (!sources.environment || !parse_worker_count(*sources.environment)) {
        if (auto connection = context.primary().pool.get()) sources.setting = read_setting(**connection);
    }
    // `hardware_concurrency` answers 0 when it does not know.
    if (unsigned n = std::thread::hardware_concurrency(); n > 0) sources.processors = n;
    return sources;
}

util::ApiResult<std::int64_t> reset_stuck_tasks(const TaskQueueContext& context) {
    TRY_WITH(connection, context.primary().pool.get(), util::pool_error);
    const auto message = ApiError::internal(fmt::format("The task was interrupted in each of its {} attempts; the "
                                                        "program stopped while it ran", kMaxAttempts))
                             .to_string();
    // This update must come before the reset below, which leaves no "processing" row to match. A
    // row whose `attempts` has reached kMaxAttempts fails here, one with fewer goes back to
    // "pending", and NULL counts as 0.
    TRY_DB_OK(db::execute_bound(*connection, kFailInterrupted, task_status_word(TaskStatus::Failed), message,
                                task_status_word(TaskStatus::Processing), kMaxAttempts, context.sqlite_now()));
    // `changes()` speaks of the latest statement, so it is read before the next update runs.
    if (auto n = connection->changes(); n > 0)
        util::log::error(kLogTarget, "[TaskQueue] Failed {} task(s) that were interrupted in each of their {} attempts",
                         n, kMaxAttempts);
    TRY_DB_OK(db::execute_bound(*connection, kResetStuck, task_status_word(TaskStatus::Pending),
                                task_status_word(TaskStatus::Processing)));
    // Counts the rows put back to "pending" only; those failed above are not included.
    return static_cast<std::int64_t>(connection->changes());
}

asio::awaitable<void> start_task_queue(TaskQueueContext context) {
    // `exchange` sets the flag and reads its old value in one step, so of two starts at once only
    // one goes on.
    if (context.handle->running.exchange(true)) {
        util::log::warn(kLogTarget, "[TaskQueue] Already running");
        co_return;
    }
    // Captures by reference only (see process_next_task).
    auto reset_job = [&context] { return reset_stuck_tasks(context); };
    auto reset = co_await util::blocking(std::move(reset_job));
    // Two layers of failure: the outer result tells whether the job could be run at all, the inner
    // one is the job's own answer.
    if (!reset) {
        util::log::error(kLogTarget, "[TaskQueue] Failed to reset stuck tasks: {}",
                         ApiError::internal(reset.error()).to_string());
    } else if (!*reset) {
        util::log::error(kLogTarget, "[TaskQueue] Failed to reset stuck tasks: {}", reset->error().to_string());
    } else if (**reset > 0) {
        util::log::info(kLogTarget, "[TaskQueue] Reset {} stuck tasks to pending", **reset);
    }
    auto sources_job = [&context] { return current_worker_count_sources(context); };
    auto sources = co_await util::blocking(std::move(sources_job));
    // If the job itself failed, empty sources still give 2 workers.
    const auto count = decide_worker_count(sources ? *sources : WorkerCountSources{});
    util::log::info(kLogTarget, "[TaskQueue] Starting {} worker(s)", count);
    // Workers are numbered from 0 to count - 1 and detached, so nothing here waits for them; the
    // guardians below start once each, whatever the count.
    for (std::size_t i = 0; i < count; ++i) asio::co_spawn(context.executor, task_worker_loop(context, i), asio::detached);
    asio::co_spawn(context.executor, tag_guardian_loop(context), asio::detached);
    asio::co_spawn(context.executor, age_guardian_loop(context), asio::detached);
}

}  // namespace mirrowdale::services::task_queue
