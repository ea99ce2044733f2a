#pragma once
// The share links under /api/share: creating, describing and deleting sessions, the host's network
// address, playback sync and its event stream, and the one-entry HLS playlist with its media.

#include "server/route_table.hpp"

namespace mirrowdale::routes::share {

void register_share_routes(server::Router& router);

}  // namespace mirrowdale::routes::share
