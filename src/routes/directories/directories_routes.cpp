/*
 * Maps the method and path of each request under /api/directories to its handler, covering single
 * directories, parent folders and bulk work.
 */
#include "routes/directories/mod.hpp"

#include "routes/directories/care.hpp"
#include "routes/directories/create.hpp"
#include "routes/directories/list.hpp"
#include "routes/directories/read.hpp"
#include "routes/directories/scan.hpp"

namespace mirrowdale::routes::directories {

void register_directories_routes(server::Router& router) {
    router.get("/api/directories", list_directories);
    router.post("/api/directories", create_directory);
    // The word `parents` also fits the one-segment pattern `{directory_id}` used below for GET and
    // DELETE; registering these two first keeps them ahead of it should routes be tried in order.
    router.get("/api/directories/parents", list_parent_directories);
    router.del("/api/directories/parents", delete_parent_directory);
    // The placeholder's name is part of the contract: handlers fetch the id with path_int under
    // the text "directory_id", so renaming it here means renaming it there.
    router.get("/api/directories/{directory_id}", get_directory);
    router.post("/api/directories/{directory_id}/scan", scan_directory);
    router.post("/api/directories/{directory_id}/verify", verify_directory);
    // No POST route here ends in a bare `{directory_id}`, so single words such as `bulk-verify` or
    // `dedup` compete with no pattern.
    router.post("/api/directories/bulk-verify", bulk_verify_directories);
    router.patch("/api/directories/{directory_id}", update_directory);
    router.del("/api/directories/{directory_id}", delete_directory);
    router.post("/api/directories/bulk-delete", bulk_delete_directories);
    router.patch("/api/directories/{directory_id}/path", update_directory_path);
    router.post("/api/directories/{directory_id}/repair", repair_directory);
    router.post("/api/directories/bulk-repair", bulk_repair_directories);
    router.post("/api/directories/{directory_id}/clean-deleted", clean_deleted_directory_files);
    router.post("/api/directories/{directory_id}/prune", prune_directory);
    router.post("/api/directories/dedup", dedup_directories);
    router.post("/api/directories/add-parent", add_parent_directory);
    router.get("/api/directories/{directory_id}/comfyui-nodes", get_comfyui_nodes);
    router.patch("/api/directories/{directory_id}/comfyui-config", update_comfyui_config);
    router.post("/api/directories/{directory_id}/reextract-metadata", reextract_directory_metadata);
}

}  // namespace mirrowdale::routes::directories
