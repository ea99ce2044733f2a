/*
 * Keeps the list of known library folders in `mounted_libraries`, one SQL statement per function
 * and nothing cached. Listing and finding share the column list and `record_of`, which turns a row
 * into a record or rejects it; the list drops a rejected row, the lookup makes it an error. The
 * narrower reads skip that check, so a library can be known and located although its full row is
 * rejected.
 */
#include "db/mounted_libraries.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// `record_of` reads these columns by position, 0 for uuid to 6 for created_at, so both must change
// together. The text stops before any clause; callers append WHERE or ORDER BY.
constexpr std::string_view kMountedLibraryColumns =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at FROM mounted_libraries";

bool mounted_column_is(const Statement& s, int column, int type) { return s.column_type(column) == type; }

std::optional<MountedLibraryRecord> record_of(const Statement& s) {
    // These are uuid, name, path and created_at; NULL fails the test too, as SQLite gives it a
    // type of its own.
    for (int text_column : {0, 1, 2, 6})
        if (!mounted_column_is(s, text_column, SQLITE_TEXT)) return std::nullopt;
    if (!mounted_column_is(s, 3, SQLITE_INTEGER) || !mounted_column_is(s, 4, SQLITE_INTEGER)) return std::nullopt;
    if (!s.column_is_null(5) && !mounted_column_is(s, 5, SQLITE_TEXT)) return std::nullopt;
    // SQLite integers have 64 bits: 2147483648 is rejected here, where the cast below would turn
    // it into -2147483648.
    auto order = s.column_int64(4);
    if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return MountedLibraryRecord{s.column_string(0),
                                s.column_string(1),
                                s.column_string(2),
                                s.column_int64(3) != 0,
                                static_cast<std::int32_t>(order),
                                s.column_optional_text(5),
                                s.column_string(6)};
}

}  // namespace

Result<std::vector<MountedLibraryRecord>> list_mounted_libraries(Connection& connection) {
    TRY(rows, query_all(connection, fmt::format("{} ORDER BY mount_order, created_at", kMountedLibraryColumns),
                        [](Statement& s) { return record_of(s); }));
    return present_rows(std::move(rows));
}

Result<std::optional<MountedLibraryRecord>> find_mounted_library(Connection& connection, std::string_view uuid) {
    TRY(row, query_one(
                 connection, fmt::format("{} WHERE uuid = ?1", kMountedLibraryColumns),
                 [](Statement& s) { return record_of(s); }, uuid));
    // No outer value means no such uuid; an outer value without a record means `record_of`
    // rejected the row.
    if (!row) return std::nullopt;
    if (!*row) return std::unexpected(std::string("the library's row cannot be read"));
    return std::move(*row);
}

Result<std::optional<NameAndPath>> mounted_library_location(Connection& connection, std::string_view uuid) {
    TRY(row, query_one(
                 connection, "SELECT name, path FROM mounted_libraries WHERE uuid = ?1",
                 [](Statement& s) {
                     return s.column_is_null(0) || s.column_is_null(1)
                                ? std::nullopt
                                : std::optional(NameAndPath{s.column_string(0), s.column_string(1)});
                 },
                 uuid));
    if (!row) return std::nullopt;
    // Moving out the inner optional turns a row with a NULL name or path into nothing.
    return std::move(*row);
}

Result<bool> mounted_library_known(Connection& connection, std::string_view uuid) {
    TRY(count, query_one(
                   connection, "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1",
                   [](Statement& s) { return s.column_int64(0); }, uuid));
    return count.value_or(0) > 0;
}

Result<std::int64_t> next_library_mount_order(Connection& connection) {
    // MAX over no rows is NULL, so the first order is 0 + 1. Orders 1, 2 and 7 give 8; gaps are
    // not refilled.
    return connection.query_int64("SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
}

Result<void> insert_mounted_library(Connection& connection, std::string_view uuid, std::string_view name,
                                    std::string_view path, bool auto_mount, std::int32_t mount_order) {
    // created_at is not listed, so the table's definition decides its value. datetime('now') is
    // UTC in whole seconds.
    return execute_bound(connection,
                         "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, last_mounted_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
                         uuid, name, path, auto_mount ? 1 : 0, mount_order);
}

Result<void> rename_mounted_library(Connection& connection, std::string_view uuid, std::string_view name) {
    return execute_bound(connection, "UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2", name, uuid);
}

Result<void> set_library_auto_mount(Connection& connection, std::string_view uuid, bool auto_mount) {
    // Stored as 1 or 0 because `record_of` accepts only an integer in this column and reads
    // nonzero as true.
    return execute_bound(connection, "UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2", auto_mount ? 1 : 0,
                         uuid);
}

Result<void> note_library_mounted_now(Connection& connection, std::string_view uuid) {
    return execute_bound(connection, "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1",
                         uuid);
}

Result<int> forget_mounted_library(Connection& connection, std::string_view uuid) {
    // An answer of 0 means the uuid had no row.
    return execute_counted(connection, "DELETE FROM mounted_libraries WHERE uuid = ?1", uuid);
}

}  // namespace mirrowdale::db
