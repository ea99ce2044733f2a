#pragma once
// What the queue routes share: one pooled connection of the primary library's main database, on
// the blocking pool, handed to the route's own work, whose outcome becomes the response.

#include <utility>

#include "db/connection.hpp"
#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "server/route_table.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::queue {

// Blocking: `work(connection)` on a connection of the queue's database.
template <class Work>
util::ApiResult<> on_queue_db(const state::AppState& state, Work& work) {
    auto connection = state->libraries->primary()->pool.get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    return work(connection->get());
}

// `work(connection)` on the blocking pool, its JSON or error written as the response.
template <class Work>
boost::asio::awaitable<http::Response> queue_db_response(const state::AppState& state, Work work) {
    auto job = [state, work = std::move(work)]() mutable { return on_queue_db(state, work); };
    auto joined = co_await util::blocking(std::move(job));
    if (!joined) co_return server::api_error_response(util::ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

// The changes of one statement as the answer's only key.
util::ApiResult<> count_of_changes(db::Connection& connection, std::string_view key, db::Result<void> ran);

void register_inspection_routes(server::Router& router);
void register_control_routes(server::Router& router);
void register_cleanup_routes(server::Router& router);

}  // namespace mirrowdale::routes::queue
