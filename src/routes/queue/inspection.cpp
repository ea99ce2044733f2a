// GET /api/library/queue/tasks: a filtered page of the queue's rows, running first, then waiting,
// failed, cancelled and completed; higher priority and newer rows first within a status.
// GET /api/library/queue: the queue at a glance, counts by status, waiting work by type and the
// ten latest failures.
//
// Both only read.  A row that cannot be shown (no payload, a non-integer id) is left out of the
// page and still counted; an error while stepping ends a list early rather than failing the call.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include <sqlite3.h>

#include "routes/prelude.hpp"
#include "routes/queue/queue_db.hpp"

#include "server/query_fields.hpp"
#include "state/app_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::queue {

namespace {

constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kLargestPage = 200;

constexpr std::string_view kTaskColumns =
    "SELECT id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, "
    "started_at, completed_at FROM task_queue {} ORDER BY CASE status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 "
    "WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, priority DESC, "
    "created_at DESC LIMIT ?{} OFFSET ?{}";

struct TaskFilter {
    std::optional<std::string> status;
    std::optional<std::string> task_type;
    std::int64_t limit = kDefaultPage;
    std::int64_t offset = 0;

    std::vector<std::string> values() const {
        std::vector<std::string> out;
        if (status) out.push_back(*status);
        if (task_type) out.push_back(*task_type);
        return out;
    }
    std::string where() const {
        std::vector<std::string> conditions;
        if (status) conditions.push_back(fmt::format("status = ?{}", conditions.size() + 1));
        if (task_type) conditions.push_back(fmt::format("task_type = ?{}", conditions.size() + 1));
        return conditions.empty() ? std::string() : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    }
};

bool is_type(const db::Statement& s, int column, int type) { return s.column_type(column) == type; }

json text_or_null(const db::Statement& s, int column) {
    return s.column_is_null(column) ? json(nullptr) : json(s.column_string(column));
}

// The row as the queue routes show it, or nothing for a row that does not fit.
std::optional<json> task_item(const db::Statement& s) {
    if (!is_type(s, 0, SQLITE_INTEGER) || !is_type(s, 1, SQLITE_TEXT) || s.column_is_null(2) ||
        !is_type(s, 3, SQLITE_TEXT) || !is_type(s, 4, SQLITE_INTEGER) || !is_type(s, 5, SQLITE_INTEGER))
        return std::nullopt;
    auto payload = util::parse_json(s.column_text(2));
    return json{{"id", s.column_int64(0)},
                {"task_type", s.column_string(1)},
                {"payload", payload ? *payload : json::object()},
                {"status", s.column_string(3)},
                {"priority", s.column_int64(4)},
                {"attempts", s.column_int64(5)},
                {"error_message", text_or_null(s, 6)},
                {"next_attempt_at", text_or_null(s, 7)},
                {"created_at", text_or_null(s, 8)},
                {"started_at", text_or_null(s, 9)},
                {"completed_at", text_or_null(s, 10)}};
}

db::Result<void> bind_texts(db::Statement& s, const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto bound = s.bind(static_cast<int>(i + 1), std::string_view(values[i])); !bound) return bound;
    return {};
}

ApiResult<> list_tasks(db::Connection& connection, const TaskFilter& filter) {
    const auto values = filter.values();
    const auto where = filter.where();
    TRY_DB(count, connection.prepare(fmt::format("SELECT COUNT(*) FROM task_queue {}", where)));
    TRY_DB_OK(bind_texts(count, values));
    TRY_DB(counted, count.step());
    const std::int64_t total = counted ? count.column_int64(0) : 0;

    const int next = static_cast<int>(values.size()) + 1;
    TRY_DB(page, connection.prepare(fmt::format(kTaskColumns, where, next, next + 1)));
    auto bound = bind_texts(page, values);
    if (bound) bound = page.bind(next, filter.limit);
    if (bound) bound = page.bind(next + 1, filter.offset);
    if (!bound) return std::unexpected(db_error(bound.error()));
    json tasks = json::array();
    for (auto row = page.step(); row && *row; row = page.step())
        if (auto item = task_item(page)) tasks.push_back(std::move(*item));
    return json{{"tasks", std::move(tasks)}, {"total", total}};
}

// Runs a prepared summary query and hands each row to `take`; a query that cannot be prepared is
// the call's error, anything after that only shortens the part.
template <class Take>
ApiResult<void> each_row(db::Connection& connection, std::string_view sql, Take take) {
    TRY_DB(s, connection.prepare(sql));
    for (auto row = s.step(); row && *row; row = s.step()) take(s);
    return {};
}

ApiResult<> queue_status(db::Connection& connection) {
    json by_status = json::object(), pending_by_type = json::object(), failures = json::array();
    auto counts_into = [](json& target) {
        return [&target](const db::Statement& s) {
            if (is_type(s, 0, SQLITE_TEXT)) target[s.column_string(0)] = s.column_int64(1);
        };
    };
    auto done = each_row(connection, "SELECT status, COUNT(*) FROM task_queue GROUP BY status", counts_into(by_status));
    if (done)
        done = each_row(connection,
                        "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') "
                        "GROUP BY task_type",
                        counts_into(pending_by_type));
    if (done)
        done = each_row(connection,
                        "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed' "
                        "ORDER BY completed_at IS NULL, completed_at DESC LIMIT 10",
                        [&](const db::Statement& s) {
                            if (!is_type(s, 0, SQLITE_INTEGER) || !is_type(s, 1, SQLITE_TEXT)) return;
                            failures.push_back(json{{"id", s.column_int64(0)},
                                                    {"type", s.column_string(1)},
                                                    {"error", text_or_null(s, 2)},
                                                    {"attempts", s.column_int64(3)}});
                        });
    if (!done) return std::unexpected(std::move(done.error()));
    return json{{"by_status", std::move(by_status)},
                {"pending_by_type", std::move(pending_by_type)},
                {"recent_failures", std::move(failures)}};
}

boost::asio::awaitable<http::Response> list_queue_tasks(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"status", "task_type", "limit", "offset"});
    if (!fields) co_return std::move(fields.error());
    auto limit = fields->integer("limit");
    if (!limit) co_return std::move(limit.error());
    auto offset = fields->integer("offset");
    if (!offset) co_return std::move(offset.error());
    TaskFilter filter{fields->text("status"), fields->text("task_type")};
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
