/*
 * Binds the network paths to their handlers, which are declared in handlers.hpp.
 */
#include "routes/network/mod.hpp"

#include "routes/network/handlers.hpp"

namespace mirrowdale::routes::network {

void register_network_routes(server::Router& router) {
    // Shared by the POST routes: their bodies are a few short fields, so 16 KiB is ample.
    const server::RouteOptions body{.body_limit = 16'384};
    router.get("/api/network", get_network_config);
    router.post("/api/network", update_network_config, body);
    router.post("/api/network/test-port", test_port, body);
    router.get("/api/network/qr-data", get_qr_data);
    router.post("/api/network/verify-handshake", verify_handshake, body);
}

}  // namespace mirrowdale::routes::network
