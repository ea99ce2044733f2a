#pragma once
// The counts a watched directory's card shows (`image_count`, `tagged_count`,
// `favorited_count`). Imports and favourite changes step them in the main database; a scan, a
// prune or a cleanup counts them again from the directory's own database. A count never goes
// below zero.

#include <cstdint>

#include "db/connection.hpp"
#include "db/library.hpp"

namespace mirrowdale::db {

struct DirectoryCounts {
    std::int64_t images = 0;
    std::int64_t tagged = 0;
    std::int64_t favorited = 0;
};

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
