#pragma once
// The routes under /api/tags: the tag list, completion, statistics, one tag's record and its
// category.

#include "server/route_table.hpp"

namespace mirrowdale::routes::tags {

void register_tags_routes(server::Router& router);

}  // namespace mirrowdale::routes::tags
