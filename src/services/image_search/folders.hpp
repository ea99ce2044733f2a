#pragma once
// The folder view's reads: the images of one directory database grouped by their import source,
// each group with its count and its most recent image as the cover.  Blocking; a read that fails
// part-way answers its error, never fewer folders.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::services::image_search {

// One folder over every directory counted so far.
struct FolderAggregate {
    std::int64_t count = 0;
    std::optional<std::int64_t> cover_id, cover_directory;
    std::optional<std::string> cover_library, cover_hash, cover_key;
    std::optional<std::int32_t> cover_width, cover_height;
};

// The ids of every tag of the list in library.db, or nothing when one is missing.  The kept
// statement is reset after each name, so no read stays open on the library connection.
db::Result<std::optional<std::vector<std::int64_t>>> folder_tag_ids(db::Connection& library,
                                                                    const std::vector<std::string>& tags);

// Adds the images of one directory database that `where` (a WHERE clause over `images i`) admits
// to their folders, keyed by import source ("" for none): their count, and the cover when it is
// more recent than the folder's so far.
db::Result<void> count_directory_folders(db::Connection& directory, std::string_view where, std::int64_t directory_id,
                                         const std::string& library_uuid,
                                         std::map<std::string, FolderAggregate>& folders);

}  // namespace mirrowdale::services::image_search
