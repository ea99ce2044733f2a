#pragma once
// `WatchDirectory`, the JSON object by which the directory list shows one row of
// `watch_directories`, and the reading rules that decide whether a row can be shown at all.
//
// What it promises: a row is read only when every value has a storage type its column accepts
// (integers for ids, flags and counts; text for texts; NULL only where the column allows it); any
// other row is reported unreadable, never guessed at.  The counts are the cached columns as they
// stand; the only file-system call is the existence test of the path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {

// The nineteen columns of the list, in the order `watch_directory_json` reads them.
inline constexpr std::string_view kListColumns =
    "id, path, name, enabled, recursive, auto_tag, auto_age_detect, last_scanned_at, created_at, "
    "public_access, show_images, show_videos, parent_path, metadata_format, family_safe, lan_visible, "
    "image_count, tagged_count, favorited_count";

// The object of the current row of `statement` (selected with kListColumns), or nothing when the
// row breaks the reading rules.
std::optional<util::json> watch_directory_json(const db::Statement& statement, const db::Library& library);

// How many of the directory's images have a thumbnail that could not be made (`failed_keys` are
// the library's remembered failures, `failed_thumbnail_keys`): files that are there but cannot be
// shown. 0 when there are none or the directory's database cannot be read. Blocking.
std::int64_t unavailable_count(const db::Library& library, std::int64_t directory_id,
                               const std::vector<std::string>& failed_keys);

// The last normal component of the path ("/a/b/" gives "b"); the whole text when there is none
// ("/", "a/..").
std::string directory_name_from_path(std::string_view path);

// `count` of `total` in percent with one decimal, halves away from zero; 0.0 when total <= 0.
double share_percent(std::int64_t count, std::int64_t total);

// Whether the file system has an entry at `path`, following symbolic links.
bool path_exists(std::string_view path);

}  // namespace mirrowdale::routes::directories
