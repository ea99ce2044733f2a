#pragma once
// The routes under /api/directories: the list and creation of watched directories on the family's
// root, and the routes that act on one existing directory.

#include "server/route_table.hpp"

namespace mirrowdale::routes::directories {

void register_directories_routes(server::Router& router);

}  // namespace mirrowdale::routes::directories
