#pragma once
// What the server takes of the application state: the handle it passes to every handler, where
// the library lives, the port, the two flags it sets once bound, and what access control checks
// tokens with.  state::server_state builds it; the server itself never looks inside the state.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/auth/access_control.hpp"
#include "server/route_table.hpp"

namespace mirrowdale::server {

struct ServerState {
    using Call = std::function<asio::awaitable<http::Response>(const Handler&, http::Request&)>;
    // Runs a handler with the state's handle, lent to it for the request (a handler never replaces
    // the handle it is given); the handle also keeps alive the record the two flags below live in.
    Call call;
    // The primary library's folder: settings.json and the thumbnails folder.
    std::filesystem::path data_dir;
    // The port to listen on (0: the system picks one).
    std::uint16_t port = 0;
    // Set once the listener is bound: the port actually bound, and that it is listening.
    std::atomic<std::uint16_t>* bound_port = nullptr;
    std::atomic<bool>* listening = nullptr;
    AccessControlState access;
    // Whether the file of the thumbnails folder named `name` (the path below /thumbnails/) may be
    // given to this request's client; one it may not see answers as missing.  Empty gives every
    // file.  The state decides: only it knows which media a client's view hides.
    std::function<asio::awaitable<bool>(const http::Request&, std::string name)> thumbnail_shown;
};

}  // namespace mirrowdale::server
