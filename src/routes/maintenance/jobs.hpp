/*
 * Declares the functions that register the maintenance job routes and library file routes.
 */
#pragma once

#include "server/route_table.hpp"

namespace mirrowdale::routes::maintenance {

void register_job_routes(server::Router& router);
void register_library_file_routes(server::Router& router);

}  // namespace mirrowdale::routes::maintenance
