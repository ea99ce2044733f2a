#pragma once
// The routes under /api/images: the image list and the folder view (list/), and the routes of one
// image and its media files (single/).

#include "server/route_table.hpp"

namespace mirrowdale::routes::images {

void register_images_routes(server::Router& router);

}  // namespace mirrowdale::routes::images
