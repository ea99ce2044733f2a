#pragma once
// The routes under /api/settings/migration: moving the primary library's image rows from its
// per-directory databases into its main database, following that run live, and checking,
// verifying and cleaning up around it.

#include "server/route_table.hpp"

namespace mirrowdale::routes::migration {

void register_migration_routes(server::Router& router);

void register_run_routes(server::Router& router);
void register_overview_routes(server::Router& router);
void register_validation_routes(server::Router& router);
void register_finishing_routes(server::Router& router);

}  // namespace mirrowdale::routes::migration
