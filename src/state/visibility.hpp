#pragma once
// Which watched directories a client may see, from its zone and the family-mode lock, through
// the directory flags `family_safe`, `lan_visible` and `public_access` (1 means set; any other
// value does not).  The listing routes show only what this admits.

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>

#include <string_view>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "util/api_error.hpp"
#include "server/auth/client_zone.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::state {

// No restriction (the host machine with family mode unlocked), or exactly the ids in `ids`,
// which may be none.
struct DirectoryVisibility {
    bool unrestricted = false;
    std::unordered_set<std::int64_t> ids;

    static DirectoryVisibility all() { return {true, {}}; }
    bool admits(std::int64_t directory_id) const { return unrestricted || ids.contains(directory_id); }
};

// Blocking: runs one query on `connection` (a borrowed `library.db` connection) unless the
// client is the host machine with family mode unlocked.  The error is the full message of an
// internal failure ("Failed to query visible directories: {}", "Failed to read directory IDs: {}").
std::expected<DirectoryVisibility, std::string> query_visible_directories(db::Connection& connection,
                                                                          server::ClientZone zone, bool family_locked);

// The same as an `ApiError` of kind internal, for the listing routes.
util::ApiResult<DirectoryVisibility> visible_directory_ids(db::Connection& connection, server::ClientZone zone, bool family_locked);

// The open library a client names: "primary" or the primary's uuid give the primary library,
// any other text a mounted library with that uuid; null when none is open under it.
db::LibraryRef resolve_library(const AppState& state, std::string_view library_id);

}  // namespace mirrowdale::state
