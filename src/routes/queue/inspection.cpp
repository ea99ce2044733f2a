// GET /api/library/queue/tasks: a filtered page of the queue's rows, running first, then waiting,
// failed, cancelled and completed; higher priority and newer rows first within a status.
// GET /api/library/queue: the queue at a glance, counts by status, waiting work by type and the
// ten latest failures.
//
// Both only read.  A row that cannot be shown (no payload, a non-integer id) is left out of the
// page and still counted; a row that cannot be read fails the call.

#include <algorithm>
#include <string>
#include <vector>

#include "db/queue_rows.hpp"
#include "routes/prelude.hpp"
#include "routes/queue/queue_db.hpp"

#include "server/query_fields.hpp"
#include "state/app_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::queue {

namespace {

constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kLargestPage = 200;

struct TaskFilter {
    db::QueueTaskFilter rows;
    std::int64_t limit = kDefaultPage;
    std::int64_t offset = 0;
};

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json task_item(const db::QueueTask& task) {
    auto payload = util::parse_json(task.payload);
    return json{{"id", task.id},
                {"task_type", task.task_type},
                {"payload", payload ? *payload : json::object()},
                {"status", task.status},
                {"priority", task.priority},
                {"attempts", task.attempts},
                {"error_message", text_or_null(task.error_message)},
                {"next_attempt_at", text_or_null(task.next_attempt_at)},
                {"created_at", text_or_null(task.created_at)},
                {"started_at", text_or_null(task.started_at)},
                {"completed_at", text_or_null(task.completed_at)}};
}

ApiResult<> list_tasks(db::Connection& connection, const TaskFilter& filter) {
    TRY_DB(total, db::count_queue_tasks(connection, filter.rows));
    TRY_DB(page, db::queue_task_page(connection, filter.rows, filter.limit, filter.offset));
    json tasks = json::array();
    for (const auto& task : page) tasks.push_back(task_item(task));
    return json{{"tasks", std::move(tasks)}, {"total", total}};
}

json counts_object(const db::NamedCounts& counts) {
    json object = json::object();
    for (const auto& [name, count] : counts) object[name] = count;
    return object;
}

ApiResult<> queue_status(db::Connection& connection) {
    TRY_DB(by_status, db::queue_counts_by_status(connection));
    TRY_DB(by_type, db::unfinished_counts_by_type(connection));
    TRY_DB(failed, db::recent_queue_failures(connection));
    json failures = json::array();
    for (const auto& failure : failed)
        failures.push_back(json{{"id", failure.id},
                                {"type", failure.task_type},
                                {"error", text_or_null(failure.error_message)},
                                {"attempts", failure.attempts}});
    return json{{"by_status", counts_object(by_status)},
                {"pending_by_type", counts_object(by_type)},
                {"recent_failures", std::move(failures)}};
}

boost::asio::awaitable<http::Response> list_queue_tasks(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"status", "task_type", "limit", "offset"});
    if (!fields) co_return std::move(fields.error());
    auto limit = fields->integer("limit");
    if (!limit) co_return std::move(limit.error());
    auto offset = fields->integer("offset");
    if (!offset) co_return std::move(offset.error());
    TaskFilter filter{{fields->text("status"), fields->text("task_type")}};
    // A negative page size shows nothing rather than everything.
    if (*limit) filter.limit = std::clamp<std::int64_t>(**limit, 0, kLargestPage);
    if (*offset) filter.offset = std::max<std::int64_t>(**offset, 0);
    auto work = [filter](db::Connection& c) { return list_tasks(c, filter); };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> get_queue_status(http::Request&, state::AppState& state) {
    auto work = [](db::Connection& c) { return queue_status(c); };
    co_return co_await queue_db_response(state, std::move(work));
}

}  // namespace

void register_inspection_routes(server::Router& router) {
    router.get("/api/library/queue", get_queue_status);
    router.get("/api/library/queue/tasks", list_queue_tasks);
}

}  // namespace mirrowdale::routes::queue
