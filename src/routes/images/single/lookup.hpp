#pragma once
// What the single-image routes share: their query and the image it names.  The library,
// directory and visibility look-ups that every family shares are in state/lookups.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "server/query_fields.hpp"
#include "state/lookups.hpp"

namespace mirrowdale::routes::images {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::images::single";

// The query of the file, thumbnail, favourite and preview routes.
struct ImageFileQuery {
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<std::string> file_hash;
};

std::expected<ImageFileQuery, http::Response> parse_image_file_query(const http::Request& request);

// What the file, thumbnail and favourite routes need to find their image: the path's image id,
// then the query with its directory and library. The refusals of `server::path_int` and
// `parse_image_file_query`, then 400 "directory_id is required" and "library_id is required".
struct ImageFileRequest {
    std::int64_t image_id;
    std::int64_t directory_id;
    std::string library_id;
    std::optional<std::string> file_hash;
};

std::expected<ImageFileRequest, http::Response> read_image_file_request(const http::Request& request);

}  // namespace mirrowdale::routes::images
