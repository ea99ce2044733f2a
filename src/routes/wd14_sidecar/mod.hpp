#pragma once
// The routes under /api/settings/wd14-sidecar: POST /import, /absorb and /export, which move tags
// between WD14 tag text files beside the media and the library, over whole watched directories.

#include "server/route_table.hpp"

namespace mirrowdale::routes::wd14_sidecar {

void register_wd14_sidecar_routes(server::Router& router);

}  // namespace mirrowdale::routes::wd14_sidecar
