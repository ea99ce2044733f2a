#pragma once
// The records the library routes share: a `mounted_libraries` row of the primary library, the
// JSON object that shows one library, and the three figures of an open library.  The rows live
// in the primary library's `library.db` only; the primary library itself never has one.
// Everything here blocks: call it on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "db/mounted_libraries.hpp"
#include "db/registry.hpp"
#include "routes/prelude.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::libraries {

using db::MountedLibraryRecord;

// Whether the id is "primary" or the primary library's own uuid, compared byte for byte.
bool names_primary(const state::AppState& state, std::string_view uuid);

// Every row, ordered by `mount_order` then `created_at`; rows that are not a library are left out.
util::ApiResult<std::vector<MountedLibraryRecord>> read_records(db::Connection& connection);
// The row of one uuid: not found "Library '{}' not found"; a row that cannot be read is a database error.
util::ApiResult<MountedLibraryRecord> read_record(db::Connection& connection, std::string_view uuid);

// `total_images` (the cached directory counts), `directories` and `tags` of an open library; a
// figure whose query fails is 0.  Fails only without a connection.
util::ApiResult<> collect_library_stats(const db::Library& library);

util::json primary_library_json(const db::Library& primary, util::json stats);
util::json registered_library_json(const db::LibraryRegistry& registry, const MountedLibraryRecord& record);

}  // namespace mirrowdale::routes::libraries
