#pragma once
// Thumbnails are named by content, so one file serves every image of the library that holds the
// same content: images of other directories, and images kept in `library.db` after a migration.
// A thumbnail goes only once no image of the library names its hash any more.
//
// Every database is read through a read-only connection of its own, opened for the look and
// closed after it: a caller that holds a pooled connection (the directory whose record it just
// dropped) never waits here on a pool. A database that cannot be read counts as naming every
// hash, so a damaged or busy one keeps its thumbnails. Blocking.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::services {

// The hashes among `hashes` that some image of the library still names (all of them when a
// database cannot be read).
std::unordered_set<std::string> content_hashes_in_use(const db::Library& library,
                                                      const std::vector<std::string>& hashes);

// Removes the thumbnails of those hashes that no image of the library names; answers how many
// files it removed. Removal failures are ignored.
std::size_t remove_unused_thumbnails(const db::Library& library, const std::vector<std::string>& hashes);
std::size_t remove_unused_thumbnail(const db::Library& library, std::string_view hash);

}  // namespace mirrowdale::services
