#pragma once
// The routes under /api/libraries: the registered library folders beside the primary library,
// their registration and their mounting, unmounting, renaming and removal.

#include "server/route_table.hpp"

namespace mirrowdale::routes::libraries {

void register_libraries_routes(server::Router& router);

}  // namespace mirrowdale::routes::libraries
