// Steering the queue while the program runs:
//   DELETE /api/library/queue/pending          drop every waiting task
//   POST   /api/library/queue/retry-failed     failed tasks back to waiting with fresh attempts
//   DELETE /api/library/queue/completed        finished tasks older than `older_than_hours` (24)
//   POST   /api/library/queue/tasks/{id}/cancel
//   POST   /api/library/queue/pause, /resume;  GET /api/library/queue/paused
//
// The paused flag lives in memory only: every start begins unpaused.  A pause lets the task in
// hand finish; workers claim nothing further until a resume.

#include "db/queue_rows.hpp"
#include "routes/prelude.hpp"
#include "routes/queue/queue_db.hpp"
#include "server/query_fields.hpp"
#include "services/task_queue/cancel.hpp"
#include "services/task_queue/handle.hpp"
#include "state/app_state.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::queue {

namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::services::task_queue";
constexpr std::int64_t kDefaultAgeHours = 24;

boost::asio::awaitable<http::Response> delete_pending_tasks(http::Request&, state::AppState& state) {
    auto work = [](db::Connection& c) { return count_of_changes(c, "cleared", db::delete_waiting_tasks(c)); };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> retry_failed_tasks(http::Request&, state::AppState& state) {
    auto handle = state->task_queue;
    auto work = [handle](db::Connection& c) {
        auto answer = count_of_changes(c, "retried", db::retry_failed_tasks(c));
        if (answer) handle->wakeup.notify_all();
        return answer;
    };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> clear_completed_tasks(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"older_than_hours"});
    if (!fields) co_return std::move(fields.error());
    auto hours = fields->integer("older_than_hours");
    if (!hours) co_return std::move(hours.error());
    // A negative age gives "--N hours", which SQLite refuses to apply: the cut-off is NULL and
    // nothing is removed.
    auto modifier = fmt::format("-{} hours", hours->value_or(kDefaultAgeHours));
    auto work = [modifier](db::Connection& c) {
        return count_of_changes(c, "cleared", db::delete_finished_tasks(c, modifier));
    };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> cancel_task(http::Request& request, state::AppState& state) {
    auto task_id = server::path_int(request, "task_id");
    if (!task_id) co_return std::move(task_id.error());
    auto work = [context = state::task_queue_context(state), id = *task_id]() -> ApiResult<> {
        TRY(previous, services::task_queue::cancel_queued_task(context, id));
        return json{{"cancelled", true}, {"previous_status", previous}, {"task_id", id}};
    };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(util::ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

boost::asio::awaitable<http::Response> pause_task_queue(http::Request&, state::AppState& state) {
    state->task_queue->paused.exchange(true);
    util::log::info(kLogTarget, "[TaskQueue] Paused");
    co_return server::json_result_response(json{{"paused", true}});
}

boost::asio::awaitable<http::Response> resume_task_queue(http::Request&, state::AppState& state) {
    state->task_queue->paused.exchange(false);
    state->task_queue->wakeup.notify_all();
    util::log::info(kLogTarget, "[TaskQueue] Resumed");
    co_return server::json_result_response(json{{"paused", false}});
}

boost::asio::awaitable<http::Response> get_task_queue_paused(http::Request&, state::AppState& state) {
    co_return server::json_result_response(json{{"paused", state->task_queue->paused.load()}});
}

}  // namespace

void register_control_routes(server::Router& router) {
    router.del("/api/library/queue/pending", delete_pending_tasks);
    router.post("/api/library/queue/retry-failed", retry_failed_tasks);
    router.del("/api/library/queue/completed", clear_completed_tasks);
    router.post("/api/library/queue/tasks/{task_id}/cancel", cancel_task);
    router.post("/api/library/queue/pause", pause_task_queue);
    router.post("/api/library/queue/resume", resume_task_queue);
    router.get("/api/library/queue/paused", get_task_queue_paused);
}

}  // namespace mirrowdale::routes::queue
