/*
 * Declares coroutine handlers that read their fields, run the database work on the blocking pool
 * and await its result. Request and state are taken by reference, so both must outlive the
 * returned awaitable.
 */
#pragma once
// The handlers of the tag routes, registered by `register_tags_routes`.

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::tags {

asio::awaitable<http::Response> list_tags(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> autocomplete_tags(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> get_tag_stats(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> get_tag(http::Request& request, state::AppState& state);
asio::awaitable<http::Response> set_tag_category(http::Request& request, state::AppState& state);

}  // namespace mirrowdale::routes::tags
