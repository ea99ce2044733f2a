#pragma once
// The curation operations that the single-image routes and the batch routes share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/library.hpp"
#include "state/app_state.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::routes::images::editing {

struct ImageLocator {
    std::int64_t image_id = 0;
    std::int64_t directory_id = 0;
    std::optional<std::string> library_id;
};

// Absent, null or "primary" is the primary library; any other id is looked up (404 otherwise).
util::ApiResult<db::LibraryRef> choose_library(const state::AppState& state, const std::optional<std::string>& id);

// Sets the favourite flag and steps the directory's `favorited_count` by what actually changed:
// the flag is written only when it differs, in one statement, and the counter moves only when
// that statement changed a row. Answers the flag now stored.
util::ApiResult<bool> set_favorite_state(const state::AppState& state, const ImageLocator& locator, bool wanted);

// Moves one file, never overwriting: 400 "Refusing to overwrite existing file: {}", 500 "Failed
// to create dumpster directory: {}", "Failed to copy media to dumpster: {}" or "Failed to remove
// original media: {}". Missing folders on the way are made only below `creatable_below` while it
// exists (none at all when it is empty), or anywhere when it is absent.
util::ApiResult<void> move_media_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const std::optional<std::filesystem::path>& creatable_below);

}  // namespace mirrowdale::routes::images::editing
