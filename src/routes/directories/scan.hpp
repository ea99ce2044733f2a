#pragma once
// POST /api/directories/{directory_id}/scan: queues a fresh scan of one watched directory whose
// folder is on disk, and answers at once.  The queue's duplicate check keeps a second request
// from queueing a second scan while one waits or runs (`task_id` null then).

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

boost::asio::awaitable<http::Response> scan_directory(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::directories
