#pragma once
// GET /api/directories: the watched directories of every open library, or of the one named by
// `library_id`, as `WatchDirectory` objects — only those the client's zone and the family-mode
// lock admit — sorted by name in natural order.

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

boost::asio::awaitable<http::Response> list_directories(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::directories
