#pragma once
// The routes under /api/settings: the whole settings tree, family mode, saved searches, the
// playback, tagging, casting, subtitle and interpolation sections, add-on installs, media
// information, subtitle generation and transcoding.

#include "server/route_table.hpp"

namespace mirrowdale::routes::settings {

void register_settings_routes(server::Router& router);

// The groups it is made of, in the order it registers them.
void register_whole_settings_routes(server::Router& router);
void register_family_mode_routes(server::Router& router);
void register_saved_search_routes(server::Router& router);
void register_video_playback_routes(server::Router& router);
void register_dimension_routes(server::Router& router);
void register_section_routes(server::Router& router);
void register_addon_install_routes(server::Router& router);
void register_media_info_routes(server::Router& router);
void register_transcode_routes(server::Router& router);
void register_subtitle_routes(server::Router& router);
void register_svp_routes(server::Router& router);

}  // namespace mirrowdale::routes::settings
