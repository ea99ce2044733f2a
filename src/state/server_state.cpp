#include "state/server_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::state {

namespace asio = boost::asio;

server::ServerState server_state(const AppState& state) {
    server::ServerState view;
    view.call = [state](const server::Handler& handler, http::Request& req) -> asio::awaitable<http::Response> {
        AppState handle = state;
        co_return co_await handler(req, handle);
    };
    view.data_dir = state->data_dir;
    view.port = state->port;
    view.bound_port = &state->bound_port;
    view.listening = &state->server_listening;
    view.access.signing_secret = state->signing_secret;
    view.access.library_folder = state->data_dir;
    view.access.pool = state->library_pool;
    return view;
}

}  // namespace mirrowdale::state
