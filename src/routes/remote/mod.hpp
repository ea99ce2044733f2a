#pragma once
// `/remote` and every path below it: the web interface's requests to the remote server chosen
// with `set_remote_proxy`, forwarded with this desktop's token there.  Localhost only (the
// access-control layer refuses every other zone before this runs).

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::remote {

// The router hands the request over with "/remote" removed from its path ("/" when nothing is left).
boost::asio::awaitable<http::Response> proxy_to_remote_server(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::remote
