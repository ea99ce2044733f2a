#pragma once
// The routes under /api/cast and /api/cast-media: casting a library video to a Chromecast or DLNA
// device through the cast add-on, and the files those devices fetch.

#include "server/route_table.hpp"

namespace mirrowdale::routes::cast {

void register_cast_routes(server::Router& router);

void register_cast_play_route(server::Router& router);
void register_cast_session_routes(server::Router& router);

}  // namespace mirrowdale::routes::cast
