/*
 * Binds the device-pairing paths to their handlers: the host's device list, the grant and its
 * exchange, and the desktop sessions. Nothing is checked here; zones, secrets and rate limits are
 * left to the handlers and the layers around them.
 */
#include "routes/device_pairing/mod.hpp"

#include "routes/device_pairing/handlers.hpp"
#include "routes/device_pairing/support.hpp"

namespace mirrowdale::routes::device_pairing {

void register_device_pairing_routes(server::Router& router) {
    // Every POST below reads a JSON body and gets this limit; the GET and DELETE routes register
    // without it.
    const server::RouteOptions body{.body_limit = kPairingBodyLimit};
    router.get("/api/device-pairing/devices", list_paired_devices);
    router.del("/api/device-pairing/devices/{device_id}", revoke_paired_device);
    router.post("/api/device-pairing/grants", issue_pairing_grant, body);
    router.post("/api/device-pairing/exchange", exchange_pairing_grant, body);
    router.post("/api/device-pairing/desktop-sessions", create_desktop_session, body);
    router.get("/api/device-pairing/desktop-sessions/{session_id}", poll_desktop_session);
    router.del("/api/device-pairing/desktop-sessions/{session_id}", delete_desktop_session);
    router.post("/api/device-pairing/desktop-sessions/{session_id}/deliver", deliver_to_desktop_session, body);
    router.post("/api/device-pairing/desktop-sessions/{session_id}/verify", verify_desktop_callback, body);
}

}  // namespace mirrowdale::routes::device_pairing
