/*
 * Binds each method and path pair to its handler on the router passed in; one path can serve both
 * GET and POST, and `{directory_id}` stands for a variable segment.
 */
#include "routes/directories/mod.hpp"

#include "routes/directories/create.hpp"
#include "routes/directories/list.hpp"
#include "routes/directories/read.hpp"
#include "routes/directories/scan.hpp"

namespace mirrowdale::routes::directories {

void register_directories_routes(server::Router& router) {
    router.get("/api/directories", list_directories);
    router.post("/api/directories", create_directory);
    router.get("/api/directories/{directory_id}", get_directory);
    router.post("/api/directories/{directory_id}/scan", scan_directory);
}

}  // namespace mirrowdale::routes::directories
