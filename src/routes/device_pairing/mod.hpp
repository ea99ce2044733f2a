#pragma once
// The routes under /api/device-pairing: the host's list of paired devices and their revocation,
// pairing grants and their exchange for a device token, and the desktop pairing sessions through
// which a desktop receives a grant from an authorizing client.  All pairing rows live in the
// primary library's library.db; sessions live in memory.

#include "server/route_table.hpp"

namespace mirrowdale::routes::device_pairing {

void register_device_pairing_routes(server::Router& router);

}  // namespace mirrowdale::routes::device_pairing
