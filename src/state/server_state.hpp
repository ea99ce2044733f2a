#pragma once
// The server's view of the application state (server/server_state.hpp), taken from the state.

#include "server/server_state.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::state {

server::ServerState server_state(const AppState& state);

}  // namespace mirrowdale::state
