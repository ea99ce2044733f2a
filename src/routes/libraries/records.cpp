#include "routes/libraries/records.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include <sqlite3.h>

#include "routes/prelude.hpp"
#include "services/media/path_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::libraries {

namespace {

constexpr std::string_view kRecordColumns =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at FROM mounted_libraries";

bool is_type(const db::Statement& s, int column, int type) { return s.column_type(column) == type; }

std::optional<MountedLibraryRecord> record_of(const db::Statement& s) {
    for (int text_column : {0, 1, 2, 6})
        if (!is_type(s, text_column, SQLITE_TEXT)) return std::nullopt;
    if (!is_type(s, 3, SQLITE_INTEGER) || !is_type(s, 4, SQLITE_INTEGER)) return std::nullopt;
    if (!s.column_is_null(5) && !is_type(s, 5, SQLITE_TEXT)) return std::nullopt;
    auto order = s.column_int64(4);
    if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    MountedLibraryRecord record{s.column_string(0), s.column_string(1), s.column_string(2), s.column_int64(3) != 0,
                                static_cast<std::int32_t>(order), std::nullopt, s.column_string(6)};
    if (!s.column_is_null(5)) record.last_mounted_at = s.column_string(5);
    return record;
}

std::int64_t count_or_zero(db::Connection& connection, std::string_view sql) {
    auto value = connection.query_int64(sql);
    return value ? *value : 0;
}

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
    TRY_DB(s, connection.prepare(fmt::format("{} ORDER BY mount_order, created_at", kRecordColumns)));
    std::vector<MountedLibraryRecord> records;
    for (auto row = s.step(); row && *row; row = s.step())
        if (auto record = record_of(s)) records.push_back(std::move(*record));
    return records;
}

util::ApiResult<MountedLibraryRecord> read_record(db::Connection& connection, std::string_view uuid) {
    TRY_DB(s, connection.prepare(fmt::format("{} WHERE uuid = ?1", kRecordColumns)));
    TRY_DB_OK(s.bind(1, uuid));
    TRY_DB(row, s.step());
    if (!row) return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found", uuid)));
    auto record = record_of(s);
    if (!record) return std::unexpected(db_error("the library's row cannot be read"));
    return std::move(*record);
}

util::ApiResult<> collect_library_stats(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    auto tags = count_or_zero(connection.get(), "SELECT COUNT(*) FROM tags");
    auto directories = count_or_zero(connection.get(), "SELECT COUNT(*) FROM watch_directories");
    auto images = count_or_zero(connection.get(), "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories");
    return json{{"directories", directories}, {"tags", tags}, {"total_images", images}};
}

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
    json stats = nullptr;
    if (mounted) {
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
