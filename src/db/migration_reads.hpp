#pragma once
// What the migration's checks and listings read: the watched directories of the main database
// and the image figures of one directory database.  Every read answers the whole result or the
// error that stopped it, never fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// ---- library.db ----

// The ids of every watched directory; an id that is not an integer is left out.
Result<std::vector<std::int64_t>> watch_directory_ids(Connection& main);

struct NamedWatchDirectory {
    std::int64_t id;
    std::string path;
    std::optional<std::string> name;
};
// Every watched directory by id; a row whose id is not an integer, whose path is not a text or
// whose name is neither a text nor NULL is left out.
Result<std::vector<NamedWatchDirectory>> named_watch_directories(Connection& main);
// The path and name of one; nothing when there is none or its path is not a text.
Result<std::optional<NamedWatchDirectory>> find_named_watch_directory(Connection& main, std::int64_t id);

// ---- a directory database ----

Result<std::int64_t> directory_images_size(Connection& directory);
// The stored paths of at most `limit` files marked present (those that are not texts are left out).
Result<std::vector<std::string>> sample_present_file_paths(Connection& directory, std::int64_t limit);

}  // namespace mirrowdale::db
