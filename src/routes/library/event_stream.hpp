#pragma once
// GET /api/library/events: the library channel of the event bus as a server-sent-event stream —
// a greeting, then every library event as it is sent, with a keep-alive comment after 15 seconds
// of silence.  Events about a directory reach only clients that may see it.

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::library {

boost::asio::awaitable<http::Response> stream_library_events(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::library
