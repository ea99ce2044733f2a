/*
 * Declares one coroutine per collection route, all with the same signature. Those that take input
 * check it first; the database work then runs through `util::blocking`, and its result or error
 * becomes the response. The request and state are references, so both must outlive the coroutine.
 */
#pragma once
// The handlers of the collection routes, registered by `register_collections_routes`.

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::collections {

asio::awaitable<http::Response> list_collections(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> create_collection(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> get_collection(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> update_collection(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> delete_collection(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> add_collection_items(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> remove_collection_items(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> reorder_collection_items(http::Request& request, state::AppState& state);

}  // namespace mirrowdale::routes::collections
