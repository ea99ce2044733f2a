#pragma once
// Library-wide figures and maintenance under /api/library: the overview statistics, the untagged
// count, and the jobs that queue work over every directory of the primary library.

#include "server/route_table.hpp"

namespace mirrowdale::routes::maintenance {

void register_maintenance_routes(server::Router& router);

}  // namespace mirrowdale::routes::maintenance
