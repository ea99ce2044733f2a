// Bulk clean-ups of the queue; they change rows only and tell no worker:
//   POST   /api/library/queue/reset                        every row, whatever its status
//   DELETE /api/library/clear-pending-tasks[?task_type=]   waiting tasks become failed "Cancelled by user"
//   POST   /api/library/clear-duplicate-tasks              waiting repeats of an older waiting task
//   DELETE /api/library/queue/pending/directory/{id}       waiting tag tasks of one directory
//
// A directory hidden from the client is one that is not there: none of its tasks are touched.

#include <utility>
#include <vector>

#include "db/queue_rows.hpp"
#include "routes/prelude.hpp"
#include "routes/queue/queue_db.hpp"
#include "server/query_fields.hpp"
#include "state/app_state.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::queue {

namespace {

boost::asio::awaitable<http::Response> reset_task_queue(http::Request&, state::AppState& state) {
    auto work = [](db::Connection& c) { return count_of_changes(c, "deleted", db::delete_every_task(c)); };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> clear_pending_tasks(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"task_type"});
    if (!fields) co_return std::move(fields.error());
    auto work = [task_type = fields->text("task_type")](db::Connection& c) {
        auto type = task_type ? std::optional<std::string_view>(*task_type) : std::nullopt;
        return count_of_changes(c, "cancelled", db::cancel_waiting_tasks(c, type));
    };
    co_return co_await queue_db_response(state, std::move(work));
}

boost::asio::awaitable<http::Response> clear_duplicate_tasks(http::Request&, state::AppState& state) {
    auto work = [](db::Connection& c) {
        return count_of_changes(c, "duplicates_removed", db::delete_repeated_waiting_tasks(c));
    };
    co_return co_await queue_db_response(state, std::move(work));
}

// Whether a payload names the directory by a JSON integer (never by a string or a fraction).
bool names_directory(std::string_view payload, std::int64_t directory_id) {
    auto parsed = util::parse_json(payload);
    if (!parsed || !parsed->is_object()) return false;
    auto member = parsed->find("directory_id");
    if (member == parsed->end() || !member->is_number_integer()) return false;
    if (member->is_number_unsigned() && member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    return member->get<std::int64_t>() == directory_id;
}

ApiResult<> clear_directory_tags(db::Connection& c, std::int64_t directory_id, const state::ClientView& view) {
    if (!view.sees_all()) {
        TRY_WITH(visible, state::query_visible_directories(c, view.zone, view.locked), ApiError::internal);
        if (!visible.admits(directory_id)) return json{{"cleared", 0}};
    }
    TRY_DB(waiting, db::waiting_tag_payloads(c));
    std::int64_t cleared = 0;
    for (const auto& task : waiting) {
        if (!names_directory(task.payload, directory_id)) continue;
        TRY_DB_OK(db::delete_task(c, task.id));
        ++cleared;
    }
    return json{{"cleared", cleared}};
}

boost::asio::awaitable<http::Response> clear_pending_directory_tasks(http::Request& request, state::AppState& state) {
    auto directory_id = server::path_int(request, "directory_id");
    if (!directory_id) co_return std::move(directory_id.error());
    auto work = [id = *directory_id, view = state::client_view(state, request.peer)](db::Connection& c) {
        return clear_directory_tags(c, id, view);
    };
    co_return co_await queue_db_response(state, std::move(work));
}

}  // namespace

void register_cleanup_routes(server::Router& router) {
    router.post("/api/library/queue/reset", reset_task_queue);
    router.del("/api/library/clear-pending-tasks", clear_pending_tasks);
    router.post("/api/library/clear-duplicate-tasks", clear_duplicate_tasks);
    router.del("/api/library/queue/pending/directory/{directory_id}", clear_pending_directory_tasks);
}

}  // namespace mirrowdale::routes::queue
