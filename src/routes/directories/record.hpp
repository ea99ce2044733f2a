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

// Adds what the directory's screen says about files it does not show, from the directory's
// database and the library folder: "unavailable_count" and "unavailable_files" (files that are
// there but whose picture cannot be decoded, each {"path", "reason"}), "skipped_count" and
// "skipped_files" (what its last scan did not import, and why), "waiting_count" and
// "waiting_files" (files whose import failed for a reason that passes and is tried again). At most `kListedFiles` files are
// named in each list; the counts cover them all. Blocking.
inline constexpr std::size_t kListedFiles = 200;
void add_file_notes(util::json& directory, const db::Library& library, std::int64_t directory_id,
                    const std::vector<std::string>& failed_keys);

// The last normal component of the path ("/a/b/" gives "b"); the whole text when there is none
// ("/", "a/..").
std::string directory_name_from_path(std::string_view path);

// `count` of `total` in percent with one decimal, halves away from zero; 0.0 when total <= 0.
double share_percent(std::int64_t count, std::int64_t total);

// Whether the file system has an entry at `path`, following symbolic links.
bool path_exists(std::string_view path);

}  // namespace mirrowdale::routes::directories
