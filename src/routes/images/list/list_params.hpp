#pragma once
// The query strings of the image list and the folder view, read into their records, and the
// normalised filter of the image search that they make.  Reading refuses what cannot be a value of its
// field (a malformed integer or boolean, an integer out of range, a field given twice) with the
// parser's message; the caller answers 400 "Failed to deserialize query string: {}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/image_search/filter.hpp"

namespace mirrowdale::routes::images {

using services::image_search::ImageListFilter;
using services::image_search::Page;

inline constexpr std::int64_t kImageListMaxPerPage = 400;
inline constexpr std::int64_t kFolderViewMaxPerPage = 500;
inline constexpr std::string_view kBothFavouriteFlags = "favorites_only and exclude_favorites cannot both be true";

struct ImageListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> per_page;
    std::optional<std::string> tags;
    std::optional<std::string> exclude_tags;
    std::optional<std::string> rating;
    std::optional<bool> favorites_only;
    std::optional<bool> exclude_favorites;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<std::int32_t> min_age;
    std::optional<std::int32_t> max_age;
    std::optional<bool> has_faces;
    std::optional<std::string> timeframe;
    std::optional<std::string> filename;
    std::optional<std::int32_t> min_width;
    std::optional<std::int32_t> min_height;
    std::optional<std::string> orientation;
    std::optional<std::int32_t> min_duration;
    std::optional<std::int32_t> max_duration;
    std::optional<std::string> import_source;
    std::optional<std::string> sort;
};

struct FolderViewQuery {
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<std::string> rating;
    std::optional<bool> favorites_only;
    std::optional<std::string> tags;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> per_page;
};

// The raw query text (after '?') read as form pairs; the error is the parser's message.
std::expected<ImageListQuery, std::string> parse_image_list_query(std::string_view raw_query);
std::expected<FolderViewQuery, std::string> parse_folder_view_query(std::string_view raw_query);

std::vector<std::string> normalize_tag_list(std::string_view text);
std::vector<std::string> filter_rating_list(std::string_view text);

std::int64_t clamp_page(std::optional<std::int64_t> page);
std::int64_t clamp_per_page(std::optional<std::int64_t> per_page, std::int64_t cap);
// (page − 1) × per_page, held at the largest signed 64-bit value instead of wrapping around.
std::int64_t page_offset(std::int64_t page, std::int64_t per_page);

// The filter of a parsed image list query (favourite check not included).
ImageListFilter make_image_list_filter(const ImageListQuery& query);
// The page it asks for: limit = the clamped per_page, offset from the clamped page.
Page image_list_page(const ImageListQuery& query);

}  // namespace mirrowdale::routes::images
