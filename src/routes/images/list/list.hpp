#pragma once
// GET /api/images, the image list: one page of the images of every directory the client may
// see, in every open library or in one, filtered and ordered as the query asks, answered by the
// image search (services/image_search); and GET /api/images/folders, the folder view: the import
// sources of those images with counts and a cover.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "routes/images/list/list_params.hpp"
#include "server/route_table.hpp"
#include "services/image_search/search.hpp"

namespace mirrowdale::routes::images {

namespace image_search = services::image_search;
using image_search::ImagePage;

// The blocking work of the image list: the page's items and the total over every queried directory.
util::ApiResult<ImagePage> collect_image_page(const state::AppState& state, const boost::asio::ip::address& peer,
                                              std::optional<std::int64_t> directory_id,
                                              const std::optional<std::string>& library_id,
                                              const ImageListFilter& filter, const Page& page);

struct FolderPage {
    std::vector<nlohmann::json> folders;
    std::int64_t total = 0;
};

util::ApiResult<FolderPage> collect_folders(const state::AppState& state, const boost::asio::ip::address& peer,
                                              const FolderViewQuery& query, std::int64_t page, std::int64_t per_page);

void register_image_list_routes(server::Router& router);

}  // namespace mirrowdale::routes::images
