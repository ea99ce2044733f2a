#pragma once
// Web-address playback under /api/settings/svp/web: fetching a video with yt-dlp and playing the
// file, and whether yt-dlp can fetch one at all (DRM, live streams, its title).

#include "server/route_table.hpp"

namespace mirrowdale::routes::svp_web {

void register_svp_web_routes(server::Router& router);

// The download, status and media routes (registered by `register_svp_web_routes`).
void register_web_play_routes(server::Router& router);

}  // namespace mirrowdale::routes::svp_web
