/*
 * Fills a router with the API's route families and hooks that step into the server's options.
 * `with_routes` registers nothing itself: it stores a callback in `add_routes`, and the families
 * are registered when that callback is run with a router. The callback calls `register_routes`
 * first and then the hook the caller had set, if there was one. The `/remote` proxy is not a
 * family in this table; it travels separately, as the `remote_proxy` option.
 */
#include "routes/routes.hpp"

#include "routes/addons/mod.hpp"
#include "routes/app_update/mod.hpp"
#include "routes/cast/mod.hpp"
#include "routes/collections/mod.hpp"
#include "routes/device_pairing/mod.hpp"
#include "routes/direct_files/mod.hpp"
#include "routes/directories/mod.hpp"
#include "routes/images/mod.hpp"
#include "routes/libraries/mod.hpp"
#include "routes/library/mod.hpp"
#include "routes/maintenance/mod.hpp"
#include "routes/migration/mod.hpp"
#include "routes/models/mod.hpp"
#include "routes/network/mod.hpp"
#include "routes/queue/mod.hpp"
#include "routes/remote/mod.hpp"
#include "routes/settings/mod.hpp"
#include "routes/share/mod.hpp"
#include "routes/status/mod.hpp"
#include "routes/svp_web/mod.hpp"
#include "routes/tags/mod.hpp"
#include "routes/users/mod.hpp"
#include "routes/watch_history/mod.hpp"
#include "routes/wd14_sidecar/mod.hpp"

namespace mirrowdale::routes {

// The API's table lists its families in this order:
//   /api, /health, /api/direct-files; then /api/images, /api/tags, /api/directories,
//   /api/device-pairing, /api/library, /api/collections, /api/users, /api/settings,
//   /api/settings/migration, /api/settings/svp/web, /api/settings/models,
//   /api/settings/wd14-sidecar, /api/network, /api/watch-history, /api/app-update, /api/addons,
//   /api/cast, /api/cast-media, /api/share, /api/libraries.
// Each family registers itself here once it exists.
void register_routes(server::Router& router) {
    // Each call gets the same router, so a family is added to whatever the ones above it have
    // already put there.
    status::register_status_routes(router);
    direct_files::register_direct_files_routes(router);
    images::register_images_routes(router);
    tags::register_tags_routes(router);
    directories::register_directories_routes(router);
    device_pairing::register_device_pairing_routes(router);
    library::register_library_routes(router);
    queue::register_queue_routes(router);
    maintenance::register_maintenance_routes(router);
    collections::register_collections_routes(router);
    users::register_users_routes(router);
    settings::register_settings_routes(router);
    svp_web::register_svp_web_routes(router);
    migration::register_migration_routes(router);
    wd14_sidecar::register_wd14_sidecar_routes(router);
    network::register_network_routes(router);
    watch_history::register_watch_history_routes(router);
    app_update::register_app_update_routes(router);
    addons::register_addons_routes(router);
    models::register_models_routes(router);
    cast::register_cast_routes(router);
    share::register_share_routes(router);
    libraries::register_libraries_routes(router);
}

server::RouterOptions with_routes(server::RouterOptions options) {
    // The capture moves the caller's hook out before the assignment overwrites `add_routes`. The
    // callback owns that hook, so it stays valid after `options` has been returned and this frame
    // is gone.
    options.add_routes = [more = std::move(options.add_routes)](server::Router& router) {
        register_routes(router);
        // Without a caller's hook `more` is empty, and calling it unchecked would fail.
        if (more) more(router);
    };
    // Only an unset proxy is filled in, so a caller that brings its own handler keeps it.
    if (!options.remote_proxy) options.remote_proxy = remote::proxy_to_remote_server;
    return options;
}

}  // namespace mirrowdale::routes
