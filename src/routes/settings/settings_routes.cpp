/*
 * Assembles the settings API on the router it is given by passing that router in turn to the
 * register function of each settings area; it defines no handler itself.
 */
#include "routes/settings/mod.hpp"

namespace mirrowdale::routes::settings {

void register_settings_routes(server::Router& router) {
    register_whole_settings_routes(router);
    register_family_mode_routes(router);
    register_saved_search_routes(router);
    register_video_playback_routes(router);
    register_dimension_routes(router);
    register_section_routes(router);
    register_addon_install_routes(router);
    register_media_info_routes(router);
    register_transcode_routes(router);
    register_subtitle_routes(router);
    register_svp_routes(router);
}

}  // namespace mirrowdale::routes::settings
