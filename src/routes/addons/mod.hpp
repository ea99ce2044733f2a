#pragma once
// The routes under /api/addons: the add-on list and view, install, cancel, update, uninstall,
// start, stop, probe, and the proxy to a running add-on's own interface.

#include "server/route_table.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::addons {

void register_addons_routes(server::Router& router);
void register_addon_proxy_route(server::Router& router);

// Puts the state's add-on manager behind its add-on seam (install, start, stop, address).
void install_settings_addon_ops(const state::AppState& state);

}  // namespace mirrowdale::routes::addons
