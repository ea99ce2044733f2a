#include "state/server_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::state {

namespace asio = boost::asio;

server::ServerState server_state(const AppState& state) {
    server::ServerState view;
    // Every request is lent the view's own handle: handlers take it by reference and never replace
    // it, and a copy per request would change the handle's shared count from every lane at once,
    // one cache line that the lanes' cores would pass around on every answer.
    view.call = [state = AppState(state)](const server::Handler& handler,
                                          http::Request& req) mutable -> asio::awaitable<http::Response> {
        return handler(req, state);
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
