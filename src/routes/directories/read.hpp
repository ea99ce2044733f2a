#pragma once
// GET /api/directories/{directory_id}: the settings of one watched directory straight from its
// row, and whether its folder is on disk now.  No counts, no library fields.

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

boost::asio::awaitable<http::Response> get_directory(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::directories
