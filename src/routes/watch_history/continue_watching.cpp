// GET /api/watch-history/continue-watching?limit=N
//
// The videos a client started and has not finished, most recently watched first, each with its
// full locator, at most `limit` (default 20, kept within 1..100).  Only videos in watched
// directories that this client may see are listed; a row that no longer leads to exactly one
// image, or whose library is not open, is left out of the answer and left in the table.

#include <algorithm>

#include "db/watch_history.hpp"
#include "routes/prelude.hpp"
#include "routes/watch_history/locator.hpp"
#include "routes/watch_history/mod.hpp"
#include "server/query_fields.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::watch_history {

namespace {

ApiResult<std::vector<db::UnfinishedWatch>> read_candidates(const state::AppState& state) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), util::pool_error);
    TRY_DB(candidates, db::unfinished_watches(connection.get()));
    return candidates;
}

ApiResult<json> list_in_progress(const state::AppState& state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                 std::size_t limit) {
    TRY(candidates, read_candidates(state));
    const state::ClientView view = state::client_view(state, peer);
    json items = json::array();
    for (const auto& row : candidates) {
        if (items.size() >= limit) break;
        auto at = find_image_location(state, row.library_id, row.directory_id, row.image_id);
        if (!at) continue;
        auto library = state::resolve_library(state, at->library_id);
        if (!library) continue;
        TRY_WITH(connection, library->pool.get(), util::pool_error);
        TRY(visible, state::visible_directory_ids(connection.get(), view.zone, view.locked));
        if (!visible.admits(at->directory_id)) continue;
        json item = position_record(row.image_id, *at, row.position, row.duration, false);
        item["last_watched"] = row.last_watched ? json(*row.last_watched) : json(nullptr);
        items.push_back(std::move(item));
    }
    const std::size_t total = items.size();
    return json{{"items", std::move(items)}, {"total", total}};
}

asio::awaitable<http::Response> continue_watching(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"limit"});
    if (!fields) co_return std::move(fields.error());
    auto limit = fields->integer("limit");
    if (!limit) co_return std::move(limit.error());
    const auto bounded = static_cast<std::size_t>(std::clamp<std::int64_t>(limit->value_or(20), 1, 100));
    auto work = [state, peer = request.peer, bounded] { return list_in_progress(state, peer, bounded); };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_continue_watching_route(server::Router& router) {
    router.get("/api/watch-history/continue-watching", continue_watching);
}

}  // namespace mirrowdale::routes::watch_history
