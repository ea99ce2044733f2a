#pragma once
// The routes under /api/collections: hand-made, ordered sets of images, kept in the primary
// library's `library.db`.

#include "server/route_table.hpp"

namespace mirrowdale::routes::collections {

void register_collections_routes(server::Router& router);

}  // namespace mirrowdale::routes::collections
