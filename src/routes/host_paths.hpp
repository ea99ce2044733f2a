#pragma once
// Routes that let a client name a folder of this machine for the program to watch, register, move
// media into or rewrite paths to, or that install software on it.  Only the person at the machine
// may do that: a loopback peer whose request carries no paired-device credential.  A phone or a
// LAN browser with write rights may still scan, tag and curate what is already there.

#include <filesystem>
#include <optional>
#include <string>

#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes {

// Forbidden "Choosing folders on this computer is only allowed from this computer" for any other
// client; nothing for the host machine.
std::optional<server::ApiError> host_path_refusal(const http::Request& request, const state::AppState& state);

// Installing, updating and removing add-ons puts software on this machine (their packages are
// fetched and run here), so it is the host's alone in the same way: forbidden "Add-ons are
// installed from this computer only" for any other client.  Starting and stopping an installed
// add-on is not this.
std::optional<server::ApiError> addon_install_refusal(const http::Request& request, const state::AppState& state);

// Opening a directory to more clients (turning on its public or local-network flag) puts that
// folder's files in front of them, so it too is the host's alone: forbidden "Only this computer
// can open a directory to other devices" for any other client.  Closing one is anyone's who may
// change it.
std::optional<server::ApiError> exposure_refusal(const http::Request& request, const state::AppState& state);

// A dumpster folder the host chose, as it will be used: absolute, with its links resolved, an
// existing folder, and neither the file system's root nor inside the data folder or a library's
// folder. Only folders below it may be made. Errors (400): "Dumpster path must be absolute: {}",
// "Invalid dumpster path: {}", "Cannot use this folder as a dumpster: {}", "Dumpster folder does
// not exist: {}".
util::ApiResult<std::filesystem::path> resolve_dumpster_folder(const state::AppState& state, const std::string& sent);

}  // namespace mirrowdale::routes
