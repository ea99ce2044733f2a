#pragma once
// The `watch_history` table of library.db: one stored position per video, named by its locator
// (library uuid, directory id, image id).  Rows written before locators existed carry no library
// and maybe no directory; a locator takes them over when the caller has found they belong to it.
// Every read answers the whole result or the error that stopped it, never fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// The rows of one locator: its own, and the legacy rows the caller found to be its.
struct WatchLocatorRows {
    std::string_view library_id;
    std::int64_t directory_id;
    std::int64_t image_id;
    bool legacy_of_directory;  // legacy rows with this directory
    bool legacy_unscoped;      // legacy rows without a directory
};

// The directories of the legacy rows of an image, none for a row without one.
Result<std::vector<std::optional<std::int64_t>>> legacy_watch_directories(Connection& connection,
                                                                          std::int64_t image_id);

// Deletes the legacy rows the locator takes over, before its own row is written.
Result<void> delete_adopted_watch_rows(Connection& connection, const WatchLocatorRows& rows);

struct WatchPosition {
    double position;
    double duration;
    bool completed;
};
// Writes the locator's own row, or overwrites it; last watched now.
Result<void> store_watch_position(Connection& connection, std::string_view library_id, std::int64_t directory_id,
                                  std::int64_t image_id, const WatchPosition& position);

struct StoredWatchPosition {
    std::int64_t image_id;
    WatchPosition position;
    std::optional<std::string> last_watched;
};
// The locator's position: its own row before a legacy one.
Result<std::optional<StoredWatchPosition>> find_watch_position(Connection& connection, const WatchLocatorRows& rows);

// The number of rows deleted.
Result<int> forget_watch_position(Connection& connection, const WatchLocatorRows& rows);
Result<int> forget_all_watch_positions(Connection& connection);

struct UnfinishedWatch {
    std::int64_t image_id;
    double position;
    double duration;
    std::optional<std::string> last_watched;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
};
// Videos started and not finished, the most recently watched first.
Result<std::vector<UnfinishedWatch>> unfinished_watches(Connection& connection);

}  // namespace mirrowdale::db
