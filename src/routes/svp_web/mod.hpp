#pragma once
// Web-address playback under /api/settings/svp/web: whether yt-dlp can fetch a video (DRM, live
// streams, its title).

#include "server/route_table.hpp"

namespace mirrowdale::routes::svp_web {

void register_svp_web_routes(server::Router& router);

}  // namespace mirrowdale::routes::svp_web
