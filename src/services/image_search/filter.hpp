#pragma once
// What one image search selects (the normalised criteria and the directory's media flags) and
// which page of it is asked for.  The route that reads a query string makes both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace mirrowdale::services::image_search {

struct ImageListFilter {
    std::vector<std::string> tags;
    std::vector<std::string> exclude_tags;
    std::vector<std::string> rating;
    bool favorites_only = false;
    bool exclude_favorites = false;
    std::optional<std::int32_t> min_age;
    std::optional<std::int32_t> max_age;
    std::optional<bool> has_faces;
    std::optional<std::string> timeframe;
    std::optional<std::string> filename;
    std::optional<std::int32_t> min_width;  // accepted, selects nothing
    std::optional<std::int32_t> min_height;
    std::optional<std::string> orientation;
    std::optional<std::int32_t> min_duration;
    std::optional<std::int32_t> max_duration;
    std::optional<std::string> import_source;
    std::string sort = "newest";
    bool show_images = true;
    bool show_videos = true;
    // The moment that timeframes count back from; the wall clock when unset.
    std::optional<util::SystemTime> now;
};

// The rows [offset, offset + limit) of the filter's order: the one page of a search, as every
// way of answering it (one directory, many merged, a library's own tables) reads it.
struct Page {
    std::int64_t offset = 0;
    std::int64_t limit = 50;
};

}  // namespace mirrowdale::services::image_search
