/*
 * Hands the one router it is given to a register function for each group of image endpoints,
 * including the four groups under editing. No path or handler is defined here, so a new group is
 * wired in by adding its call to this list.
 */
#include "routes/images/mod.hpp"

#include "routes/images/editing/editing.hpp"
#include "routes/images/list/list.hpp"
#include "routes/images/single/single.hpp"

namespace mirrowdale::routes::images {

void register_images_routes(server::Router& router) {
    register_image_list_routes(router);
    register_file_info_routes(router);
    register_upload_routes(router);
    register_image_detail_routes(router);
    register_image_deletion_routes(router);
    register_media_file_routes(router);
    register_thumbnail_routes(router);
    register_favorite_routes(router);
    register_rating_routes(router);
    register_preview_frame_routes(router);
    editing::register_adjustment_routes(router);
    editing::register_preview_routes(router);
    editing::register_curation_routes(router);
    editing::register_batch_routes(router);
}

}  // namespace mirrowdale::routes::images
