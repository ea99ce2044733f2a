#include "state/server_state.hpp"

#include <boost/asio/awaitable.hpp>

#include "state/lookups.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::state {

namespace asio = boost::asio;

namespace {

// While family mode is locked a thumbnail is given only for media the client's view shows; the
// state the pointer names is the predicate's own copy of the handle, kept as long as the router.
asio::awaitable<bool> thumbnail_shown(const AppState* state, std::optional<asio::ip::tcp::endpoint> peer,
                                      std::string name) {
    if (!(*state)->family_mode_locked.load()) co_return true;
    auto work = [state, peer, name]() { return thumbnail_in_view(*state, peer, name); };
    auto shown = co_await util::blocking(std::move(work));
    co_return shown.value_or(false);
}

}  // namespace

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
    view.thumbnail_shown = [state = AppState(state)](const http::Request& req, std::string name) {
        return thumbnail_shown(&state, req.peer, std::move(name));
    };
    return view;
}

}  // namespace mirrowdale::state
