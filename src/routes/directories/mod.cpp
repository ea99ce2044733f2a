#include "routes/directories/mod.hpp"

#include "routes/directories/list.hpp"
#include "routes/directories/read.hpp"

namespace mirrowdale::routes::directories {

void register_directories_routes(server::Router& router) {
    router.get("/api/directories", list_directories);
    router.get("/api/directories/{directory_id}", get_directory);
}

}  // namespace mirrowdale::routes::directories
