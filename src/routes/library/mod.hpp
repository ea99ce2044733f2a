#pragma once
// The routes under /api/library: the task queue, library-wide maintenance and statistics, and the
// library event stream.

#include "server/route_table.hpp"

namespace mirrowdale::routes::library {

void register_library_routes(server::Router& router);

}  // namespace mirrowdale::routes::library
