/*
 * Puts the four groups of migration routes, each with its own registering function, on one router.
 */
#include "routes/migration/mod.hpp"

namespace mirrowdale::routes::migration {

void register_migration_routes(server::Router& router) {
    register_overview_routes(router);
    register_run_routes(router);
    register_validation_routes(router);
    register_finishing_routes(router);
}

}  // namespace mirrowdale::routes::migration
