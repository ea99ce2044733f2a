#pragma once
// The routes under /api/network: the `network` settings section with the host's LAN address, a
// port availability test, and the QR pairing of the companion phone application (a one-time
// nonce shown as a QR code, exchanged for a device token).

#include "server/route_table.hpp"

namespace mirrowdale::routes::network {

void register_network_routes(server::Router& router);

}  // namespace mirrowdale::routes::network
