#pragma once
// The counts a watched directory's card shows (`image_count`, `tagged_count`,
// `favorited_count`). Imports and favourite changes step them in the main database; a scan, a
// prune or a cleanup counts them again from the directory's own database. A count never goes
// below zero.
//
// An image counts as one of the directory's images while it has a file that is neither missing
// nor discarded: the same images the image list shows, so the card, the library's figures and the
// list agree. A discard or restore that changes that steps `image_count` with it.

#include <cstdint>
#include <string_view>

#include "db/connection.hpp"
#include "db/library.hpp"

namespace mirrowdale::db {

struct DirectoryCounts {
    std::int64_t images = 0;
    std::int64_t tagged = 0;
    std::int64_t favorited = 0;
};

// The condition on a directory database's `images` rows that picks the images that count.
inline constexpr std::string_view kCountedImages =
    "id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS NULL)";

// Whether the image has a file that is neither missing nor discarded, in the directory database
// open as `schema` on the connection (an attached one, or "main").
Result<bool> image_stands(Connection& directory, std::int64_t image_id, std::string_view schema = "main");

// What one image adds to its directory's counts (as `count_directory` counts them): one image
// when it stands, one favourite when it is one; nothing for an image that is not there.
Result<DirectoryCounts> image_share(Connection& directory, std::int64_t image_id);

// Adds `images` to the directory's image count and `favourites` to its favourite count.
Result<void> step_directory_counts(Connection& main, std::int64_t directory_id, std::int64_t images,
                                   std::int64_t favourites);

// The figures counted in a directory's own database.
Result<DirectoryCounts> count_directory(Connection& directory);

// Writes the figures into the directory's row of the main database.
Result<void> store_directory_counts(Connection& main, std::int64_t directory_id, const DirectoryCounts& counts);

// Blocking: counts the directory again and stores the figures, for work that removes images
// outside a scan. Only an open database is counted; failures are passed over, since the next scan
// writes the figures again.
void recount_directory(const Library& library, std::int64_t directory_id);

}  // namespace mirrowdale::db
