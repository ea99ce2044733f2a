#include "state/server_state.hpp"

namespace mirrowdale::state {

server::ServerState server_state(const AppState& state) {
    server::ServerState view;
    view.app = std::make_shared<AppState>(state);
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
