/*
 * Binds the collection URLs to their handlers: the set itself, one collection by id, its items and
 * their order. The handlers read `{collection_id}` back by that name with `path_int`, so the two
 * must be changed together.
 */
#include "routes/collections/mod.hpp"

#include "routes/collections/handlers.hpp"

namespace mirrowdale::routes::collections {

void register_collections_routes(server::Router& router) {
    router.get("/api/collections", list_collections);
    router.post("/api/collections", create_collection);
    router.get("/api/collections/{collection_id}", get_collection);
    router.patch("/api/collections/{collection_id}", update_collection);
    router.del("/api/collections/{collection_id}", delete_collection);
    router.post("/api/collections/{collection_id}/items", add_collection_items);
    router.del("/api/collections/{collection_id}/items", remove_collection_items);
    router.patch("/api/collections/{collection_id}/items/reorder", reorder_collection_items);
}

}  // namespace mirrowdale::routes::collections
