#pragma once
// Mounting, at start-up, the further libraries that the primary library remembers with
// `auto_mount` = 1.  Each is opened and registered in `mount_order`; one that is missing, damaged
// or unreadable is skipped with a warning and never stops the others.  Blocking: run it on the
// blocking pool.

#include <expected>
#include <string>

#include "db/registry.hpp"

namespace mirrowdale::state {

// Fails only when the list of remembered libraries cannot be read at all; that error is the
// pool's or the database's own text.
std::expected<void, std::string> auto_mount_libraries(db::LibraryRegistry& registry);
std::expected<void, std::string> auto_mount_libraries(db::LibraryRegistry& registry, db::PoolOptions pool_options);

}  // namespace mirrowdale::state
