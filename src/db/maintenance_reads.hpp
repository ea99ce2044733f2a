#pragma once
// What the library's maintenance jobs read before they queue work: the images of a directory
// database that a job covers, and the watched directories of the main database.  Every read
// answers the whole result or the error that stopped it, never fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// ---- a directory database ----

// Ids that are not integers are left out.
Result<std::vector<std::int64_t>> every_image_id(Connection& directory);
Result<std::vector<std::int64_t>> untagged_image_ids(Connection& directory);

// The number of file records of that stored path.
Result<std::int64_t> count_file_records(Connection& directory, std::string_view original_path);

struct ThumbnailSource {
    std::string file_hash;
    std::string original_path;
};
// The images with a hash and a file marked present, one per such file.
Result<std::vector<ThumbnailSource>> thumbnail_sources(Connection& directory);

// ---- library.db ----

// The enabled watched directories, by id.
Result<std::vector<std::int64_t>> enabled_watch_directory_ids(Connection& main);

}  // namespace mirrowdale::db
