/*
 * Fills the router with every path under /api/network and its handler, so one call at start-up is
 * enough.
 */
#include "routes/network/mod.hpp"

#include "routes/network/handlers.hpp"

namespace mirrowdale::routes::network {

void register_network_routes(server::Router& router) {
    // Cap of 16 KiB (16 * 1024 = 16384 bytes) for the POST routes registered with it; discover
    // goes without, as its handler ignores the request.
    const server::RouteOptions body{.body_limit = 16'384};
    router.get("/api/network", get_network_config);
    router.post("/api/network", update_network_config, body);
    router.post("/api/network/test-port", test_port, body);
    router.get("/api/network/qr-data", get_qr_data);
    router.post("/api/network/verify-handshake", verify_handshake, body);
    router.post("/api/network/upnp/discover", upnp_discover);
    router.post("/api/network/upnp/open-port", upnp_open_port, body);
    router.del("/api/network/upnp/close-port/{external_port}", upnp_close_port);
    router.get("/api/network/upnp/mappings", upnp_list_mappings);
    router.get("/api/network/upnp/external-ip", upnp_external_ip);
}

}  // namespace mirrowdale::routes::network
