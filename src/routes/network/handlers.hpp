#pragma once
// The handlers of the network routes, registered in network_routes.cpp, and the section loader they share.

#include <boost/asio/awaitable.hpp>

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::network {

using Handler = asio::awaitable<http::Response>(http::Request&, state::AppState&);

Handler get_network_config;
Handler update_network_config;
Handler test_port;
Handler get_qr_data;
Handler verify_handshake;
Handler upnp_discover;
Handler upnp_open_port;
Handler upnp_close_port;
Handler upnp_list_mappings;
Handler upnp_external_ip;

// The `network` section over its seven defaults, one level deep; a section that is not an object
// (or a file that is not one) leaves the defaults alone.  Never fails.
util::json load_network_settings(const std::filesystem::path& data_dir);

// The port written into advertised URLs: the one the server is listening on.
std::uint64_t advertised_port(const state::AppState& state);

}  // namespace mirrowdale::routes::network
