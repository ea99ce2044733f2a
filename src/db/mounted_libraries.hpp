#pragma once
// The `mounted_libraries` rows of the primary library's library.db: the other library folders it
// knows, with their names, paths, auto-mount flags and order.  The primary library itself never
// has one.  Every read answers the whole result or the error that stopped it, never fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

struct MountedLibraryRecord {
    std::string uuid;
    std::string name;
    std::string path;
    bool auto_mount = true;
    std::int32_t mount_order = 0;
    std::optional<std::string> last_mounted_at;
    std::string created_at;
};

// Every row, ordered by `mount_order` then `created_at`; a row whose values are not of their
// types (or whose order is out of range) is left out.
Result<std::vector<MountedLibraryRecord>> list_mounted_libraries(Connection& connection);
// The row of one uuid; nothing when there is none, "the library's row cannot be read" for a row
// that would be left out of the list.
Result<std::optional<MountedLibraryRecord>> find_mounted_library(Connection& connection, std::string_view uuid);

struct NameAndPath {
    std::string name;
    std::string path;
};
// The stored name and path of one uuid; nothing when there is no row or it lacks either.
Result<std::optional<NameAndPath>> mounted_library_location(Connection& connection, std::string_view uuid);
Result<bool> mounted_library_known(Connection& connection, std::string_view uuid);

// One past the highest mount order, 1 without rows.
Result<std::int64_t> next_library_mount_order(Connection& connection);
// A new row, mounted now.
Result<void> insert_mounted_library(Connection& connection, std::string_view uuid, std::string_view name,
                                    std::string_view path, bool auto_mount, std::int32_t mount_order);
Result<void> rename_mounted_library(Connection& connection, std::string_view uuid, std::string_view name);
Result<void> set_library_auto_mount(Connection& connection, std::string_view uuid, bool auto_mount);
Result<void> note_library_mounted_now(Connection& connection, std::string_view uuid);
// The number of rows deleted.
Result<int> forget_mounted_library(Connection& connection, std::string_view uuid);

}  // namespace mirrowdale::db
