#pragma once
// The figures of the library's summary: counts of the main database (waiting tasks, tags,
// watched directories) and of one directory database (the images the list shows, favourites,
// ratings, missing files, untagged images).  Each answers its count or the error that stopped it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// ---- library.db ----

// The tasks of the queue in that status ("pending", "processing").
Result<std::int64_t> count_tasks_in_status(Connection& connection, std::string_view status);
Result<std::int64_t> count_watch_directories(Connection& connection);
// The images of the watched directories as their cached counts have them.
Result<std::int64_t> count_cached_images(Connection& connection);

// ---- a directory database ----

// The images the list shows: those with a file that is neither missing nor discarded.
Result<std::int64_t> count_listed_images(Connection& connection);
Result<std::int64_t> count_favorite_images(Connection& connection);
Result<std::int64_t> count_missing_files(Connection& connection);
Result<std::int64_t> count_untagged_images(Connection& connection);
// The listed images per rating text; images whose rating is not a text are not counted.
Result<std::vector<std::pair<std::string, std::int64_t>>> listed_images_by_rating(Connection& connection);

}  // namespace mirrowdale::db
