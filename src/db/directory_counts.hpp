#pragma once
// The counts a watched directory's card shows (`image_count`, `favorited_count`), stepped in the
// main database as images arrive, leave or change their favourite flag. A count never goes below
// zero; a scan counts both again from the directory's own database.

#include <cstdint>

#include "db/connection.hpp"

namespace mirrowdale::db {

// Adds `images` to the directory's image count and `favourites` to its favourite count.
Result<void> step_directory_counts(Connection& main, std::int64_t directory_id, std::int64_t images,
                                   std::int64_t favourites);

}  // namespace mirrowdale::db
