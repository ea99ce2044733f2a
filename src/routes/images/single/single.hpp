#pragma once
// The single-image routes under /api/images and the media routes beside them: file information,
// upload, detail and deletion, the original file, the thumbnail, the favourite flag, the rating
// and the video preview frames. Each concern registers its own routes;
// routes/images/images_routes.cpp calls them all.

#include "server/route_table.hpp"

namespace mirrowdale::routes::images {

void register_file_info_routes(server::Router& router);
void register_upload_routes(server::Router& router);
void register_image_detail_routes(server::Router& router);
void register_image_deletion_routes(server::Router& router);
void register_media_file_routes(server::Router& router);
void register_thumbnail_routes(server::Router& router);
void register_favorite_routes(server::Router& router);
void register_rating_routes(server::Router& router);
void register_preview_frame_routes(server::Router& router);

}  // namespace mirrowdale::routes::images
