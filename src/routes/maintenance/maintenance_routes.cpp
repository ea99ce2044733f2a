/*
 * Gathers the statistics, job and library file routes on one router, so that a caller needs a
 * single call.
 */
#include "routes/maintenance/mod.hpp"

#include "routes/maintenance/jobs.hpp"
#include "routes/maintenance/stats.hpp"

namespace mirrowdale::routes::maintenance {

void register_maintenance_routes(server::Router& router) {
    register_stats_routes(router);
    register_job_routes(router);
    register_library_file_routes(router);
}

}  // namespace mirrowdale::routes::maintenance
