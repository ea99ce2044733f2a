#pragma once
// The work around a finished migration of the primary library: comparing the main database with
// the per-directory databases, removing copied images from the main database again, and deleting
// per-directory databases once the main database holds everything they hold.  Which
// per-directory databases exist is decided by the files of the `directories` folder; none of
// these creates a database.  Each runs on the blocking pool.

#include <cstdint>
#include <optional>
#include <vector>

#include "db/library.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::services::migration {

// The verification answer: the three counts of the main database, their sums over the directory
// databases, one detail per database (with `fully_migrated`: the main database holds each of its
// images, file records and tag links) and whether every count of the main database is at least
// the sum.
util::ApiResult<util::json> verify_migration(const db::Library& library);

// Removes every main image whose hash a directory database also holds, each image with its file
// records and tag links in one transaction.
util::ApiResult<util::json> cleanup_migrated(const db::Library& library);

// Deletes the directory databases (all of them, or those of `only`) whose rows are all present in
// the main database; a database that is not is kept and reported.
util::json delete_verified_sources(const db::Library& library, const std::optional<std::vector<std::int64_t>>& only);

}  // namespace mirrowdale::services::migration
