/*
 * Turns library rows and open libraries into the JSON objects that the library routes answer with.
 * A row read from the primary library's database is combined with the registry's live state: the
 * row gives name, path and dates, the registry tells whether the library is open, and only an open
 * one is asked for its figures. The primary library has no row, so its object is built from the
 * open library itself.
 */
#include "routes/libraries/records.hpp"

#include <filesystem>
#include <system_error>

#include "db/library_stats.hpp"
#include "db/library_tags.hpp"
#include "routes/prelude.hpp"
#include "services/media/path_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::libraries {

namespace {

// Hides a failed count behind 0, so one failing query does not cost the caller the other two
// figures.
std::int64_t or_zero(const db::Result<std::int64_t>& count) { return count.value_or(0); }

// Asks only whether the path can be examined: a missing folder or a denied parent sets the error
// code and gives false. It does not look for a library inside.
bool accessible(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

}  // namespace

bool names_primary(const state::AppState& state, std::string_view uuid) {
    return uuid == "primary" || uuid == state->libraries->primary()->uuid;
}

util::ApiResult<std::vector<MountedLibraryRecord>> read_records(db::Connection& connection) {
    TRY_DB(records, db::list_mounted_libraries(connection));
    return records;
}

util::ApiResult<MountedLibraryRecord> read_record(db::Connection& connection, std::string_view uuid) {
    TRY_DB(record, db::find_mounted_library(connection, uuid));
    if (!record) return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found", uuid)));
    return std::move(*record);
}

// All three counts run on one connection; failing to get that connection is the only error passed
// on.
util::ApiResult<> collect_library_stats(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    auto tags = or_zero(db::count_tags(connection.get()));
    auto directories = or_zero(db::count_watch_directories(connection.get()));
    auto images = or_zero(db::count_cached_images(connection.get()));
    return json{{"directories", directories}, {"tags", tags}, {"total_images", images}};
}

// Has no created_at or last_mounted_at, which come from a row. The root is a native path, so it is
// converted to text that JSON can carry.
json primary_library_json(const db::Library& primary, json stats) {
    return json{{"accessible", true},
                {"auto_mount", true},
                {"is_primary", true},
                {"mounted", true},
                {"name", primary.name},
                {"path", services::lossy_path_text(primary.root.native())},
                {"stats", std::move(stats)},
                {"uuid", primary.uuid}};
}

json registered_library_json(const db::LibraryRegistry& registry, const MountedLibraryRecord& record) {
    const bool mounted = registry.is_library_mounted(record.uuid);
    // Stays null when the library is not mounted or gives no connection, so a client can tell
    // missing figures from real zeros.
    json stats = nullptr;
    if (mounted) {
        // Looked up again because the library may have been unmounted since the check above;
        // holding the result keeps it usable while its figures are read.
        if (auto library = registry.get_library(record.uuid))
            if (auto figures = collect_library_stats(*library)) stats = std::move(*figures);
    }
    return json{{"accessible", accessible(record.path)},
                {"auto_mount", record.auto_mount},
                {"created_at", record.created_at},
                {"is_primary", false},
                {"last_mounted_at", record.last_mounted_at ? json(*record.last_mounted_at) : json(nullptr)},
                {"mounted", mounted},
                {"name", record.name},
                {"path", record.path},
                {"stats", std::move(stats)},
                {"uuid", record.uuid}};
}

}  // namespace mirrowdale::routes::libraries
