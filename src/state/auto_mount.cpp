/*
 * Reads the rows to mount from the primary library's `mounted_libraries` table, then takes them
 * one by one: look for `library.db`, open, register, stamp the mount time. The list is complete in
 * memory before the first library is opened, so no read of that table is under way while
 * `stamp_last_mounted` updates it. Only the list read can fail the call; what goes wrong with a
 * single row never reaches the caller.
 */
#include "state/auto_mount.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAutoMountLogTarget = "mirrowdale_lib::server::state";

struct RememberedLibrary {
    std::string uuid;
    std::string name;
    std::string path;
};

std::expected<std::vector<RememberedLibrary>, std::string> remembered_libraries(const db::Library& primary) {
    TRY(connection, primary.pool.get());
    auto statement =
        (connection)
            ->prepare("SELECT uuid, name, path FROM mounted_libraries WHERE auto_mount = 1 ORDER BY mount_order");
    if (!statement) return std::unexpected(statement.error());
    std::vector<RememberedLibrary> rows;
    for (;;) {
        TRY(row, statement->step());
        if (!row) break;
        bool all_text = true;
        // The types are asked before the text is read, because SQLite may convert a value when it
        // is read as text. One NULL among the three columns drops that row without a log line and
        // the rest still load.
        for (int i = 0; i < 3; ++i) all_text = all_text && statement->column_type(i) == SQLITE_TEXT;
        if (!all_text) continue;
        rows.push_back({statement->column_string(0), statement->column_string(1), statement->column_string(2)});
    }
    return rows;
}

bool holds_library_db(const std::string& path) {
    std::error_code ec;
    // The error-code form does not throw, so a folder that cannot be reached counts as one without
    // a `library.db`.
    return fs::is_regular_file(fs::path(path) / "library.db", ec) && !ec;
}

// Best effort: the library is already registered by the time this runs, so a failure here is
// dropped and costs only the time stamp.
void stamp_last_mounted(const db::Library& primary, const std::string& uuid) {
    auto connection = primary.pool.get();
    if (!connection) return;
    auto statement = (*connection)->prepare("UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1");
    if (!statement || !statement->bind(1, uuid)) return;
    (void)statement->run();
}

void mount_one(db::LibraryRegistry& registry, const RememberedLibrary& row, const db::PoolOptions& pool_options) {
    if (!holds_library_db(row.path)) {
        util::log::warn(kAutoMountLogTarget,
                        "[Libraries] Skipping auto-mount for '{}' at {}: library.db is unavailable", row.name,
                        row.path);
        return;
    }
    auto library = db::open_library(row.path, row.name, pool_options);
    if (!library) {
        util::log::warn(kAutoMountLogTarget, "[Libraries] Failed to auto-mount library '{}' at {}: {}", row.name,
                        row.path, library.error());
        return;
    }
    // A mismatch does not stop the mount: the library goes in with the uuid it carries itself,
    // while the stamp below finds its row by the remembered one.
    if (library->uuid != row.uuid)
        util::log::warn(kAutoMountLogTarget, "[Libraries] UUID mismatch for '{}': expected {}, got {}", row.name,
                        row.uuid, library->uuid);
    // `*library` is moved from here, so the lines after it work from `row`.
    registry.register_library(std::move(*library));
    stamp_last_mounted(*registry.primary(), row.uuid);
    util::log::info(kAutoMountLogTarget, "[Libraries] Auto-mounted library '{}' from {}", row.name, row.path);
}

}  // namespace

std::expected<void, std::string> auto_mount_libraries(db::LibraryRegistry& registry) {
    return auto_mount_libraries(registry, db::PoolOptions::library_db());
}

std::expected<void, std::string> auto_mount_libraries(db::LibraryRegistry& registry, db::PoolOptions pool_options) {
    TRY(rows, remembered_libraries(*registry.primary()));
    for (const auto& row : rows) mount_one(registry, row, pool_options);
    return {};
}

}  // namespace mirrowdale::state
