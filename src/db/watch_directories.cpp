/*
 * Keeps the `watch_directories` table: adding, reading, updating and removing rows, finding paths
 * stored more than once, and handling rows grouped under a shared `parent_path`. Most functions
 * are one statement with bound values, and errors go back to the caller. Where a row's types
 * matter, the row reader returns an empty optional for a bad row, which a single lookup answers as
 * nothing and a list leaves out. Nothing here opens a transaction, so a caller that needs several
 * of these calls to take effect together must hold one around them.
 */
#include "db/watch_directories.hpp"

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// Reads the count for both forms of the query in path_is_watched.
std::int64_t count_column(Statement& s) { return s.column_int64(0); }

}  // namespace

// The row starts enabled through the literal 1. `parent_path` and the ComfyUI columns are not
// named, so they take the table's own defaults.
Result<std::int64_t> insert_watch_directory(Connection& connection, const NewWatchDirectory& row) {
    TRY_OK(execute_bound(connection,
                         "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, "
                         "created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6)",
                         row.path, row.name, row.recursive, row.auto_tag, row.auto_age_detect, row.created_at));
    return connection.last_insert_rowid();
}

// Unlike find_watch_directory_place, this takes the path without testing its type.
Result<std::optional<std::string>> watch_directory_path(Connection& connection, std::int64_t directory_id) {
    return query_one(
        connection, "SELECT path FROM watch_directories WHERE id = ?1", [](Statement& s) { return s.column_string(0); },
        directory_id);
}

Result<std::optional<WatchDirectoryPlace>> find_watch_directory_place(Connection& connection, std::int64_t id) {
    TRY(row, query_one(
                 connection, "SELECT path, recursive FROM watch_directories WHERE id = ?1",
                 [](Statement& s) -> std::optional<WatchDirectoryPlace> {
                     // The type test comes first because SQLite would otherwise convert a mistyped
                     // value without any error.
                     if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_INTEGER) return std::nullopt;
                     return WatchDirectoryPlace{s.column_string(0), s.column_int64(1) != 0};
                 },
                 id));
    // Two layers are folded into one answer: no row at all, and a row whose types were refused.
    if (!row) return std::nullopt;
    return std::move(*row);
}

Result<std::optional<ComfyUiDirectory>> find_comfyui_directory(Connection& connection, std::int64_t id) {
    TRY(row, query_one(
                 connection,
                 "SELECT path, recursive, comfyui_prompt_node_ids, comfyui_negative_node_ids\n"
                 "FROM watch_directories WHERE id = ?1",
                 [](Statement& s) -> std::optional<ComfyUiDirectory> {
                     // Only the path decides whether the row counts. The recursive flag is read
                     // without a type test, and bad node ids cost just themselves.
                     if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                     // NULL and every other non-text type read as no ids configured, while an
                     // empty text stays an empty string.
                     auto text = [&](int column) -> std::optional<std::string> {
                         if (s.column_type(column) != SQLITE_TEXT) return std::nullopt;
                         return s.column_string(column);
                     };
                     return ComfyUiDirectory{s.column_string(0), s.column_int64(1) != 0, text(2), text(3)};
                 },
                 id));
    if (!row) return std::nullopt;
    return std::move(*row);
}

// The placeholders are plain `?`, which SQLite numbers from 1 in order of appearance, so binding
// must walk `settings` in the same order and put the id last. Settings for `recursive` and `name`
// give "recursive = ?, name = ? WHERE id = ?", with the id at 3. An empty span leaves SET without
// columns, and the prepare fails.
Result<int> update_watch_directory(Connection& connection, std::int64_t id,
                                   std::span<const DirectorySetting> settings) {
    std::string assignments;
    for (const auto& setting : settings)
        assignments += fmt::format("{}{} = ?", assignments.empty() ? "" : ", ", setting.column);
    TRY(statement, connection.prepare(fmt::format("UPDATE watch_directories SET {} WHERE id = ?", assignments)));
    int index = 0;
    for (const auto& setting : settings) {
        if (const auto* text = std::get_if<std::string_view>(&setting.value)) {
            TRY_OK(statement.bind(++index, *text));
        } else {
            // Flags are bound as 1 or 0, keeping the column an integer as
            // find_watch_directory_place requires.
            TRY_OK(statement.bind(++index, std::get<bool>(setting.value) ? 1 : 0));
        }
    }
    TRY_OK(statement.bind(++index, id));
    TRY_OK(statement.run());
    // The count belongs to the statement just run on this connection, so no other change may come
    // between.
    return connection.changes();
}

Result<int> delete_watch_directory(Connection& connection, std::int64_t id) {
    return execute_counted(connection, "DELETE FROM watch_directories WHERE id = ?1", id);
}

// `except` lets a directory be checked against all the others without its own row counting as a
// clash.
Result<bool> path_is_watched(Connection& connection, std::string_view path, std::optional<std::int64_t> except) {
    auto counted =
        except ? query_one(connection, "SELECT COUNT(*) FROM watch_directories WHERE path = ?1 AND id != ?2",
                           count_column, path, *except)
               : query_one(connection, "SELECT COUNT(*) FROM watch_directories WHERE path = ?1", count_column, path);
    TRY(count, std::move(counted));
    return count.value_or(0) > 0;
}

// An id that matches no row is still a success, since no count is returned; a caller that must
// know has to look the row up.
Result<void> set_watch_directory_path(Connection& connection, std::int64_t id, std::string_view path) {
    return execute_bound(connection, "UPDATE watch_directories SET path = ?1 WHERE id = ?2", path, id);
}

// The rows come in no promised order.
Result<std::vector<std::pair<std::string, std::int64_t>>> watch_directory_paths(Connection& connection) {
    return query_all(connection, "SELECT path, id FROM watch_directories", [](Statement& s) {
        return std::pair{s.column_string(0), s.column_int64(1)};
    });
}

// Ordering by path and then id puts equal paths side by side with the lowest id first. Rows (3,
// /a), (7, /a), (9, /a), (2, /b), (5, /b) answer 7, 9, 5.
Result<std::vector<std::int64_t>> later_repeated_directories(Connection& connection) {
    TRY(rows, query_all(connection,
                        "SELECT id, path FROM watch_directories WHERE path IN "
                        "(SELECT path FROM watch_directories GROUP BY path HAVING COUNT(*) > 1) ORDER BY path, id",
                        [](Statement& s) {
                            return std::pair{s.column_int64(0), s.column_string(1)};
                        }));
    std::vector<std::int64_t> later;
    // Each row is compared with the one before it, so the first of a path is never added. Starting
    // at 1 also lets an empty result pass without a read.
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i].second == rows[i - 1].second) later.push_back(rows[i].first);
    return later;
}

// MAX over 0 and 1 is 1 as soon as one child has the flag: children with 0, 1, 0 give a parent
// that has it.
Result<std::vector<ParentFolder>> parent_folders(Connection& connection) {
    TRY(rows, query_all(connection,
                        "SELECT parent_path, COUNT(*), MAX(recursive), MAX(auto_tag), MAX(auto_age_detect) "
                        "FROM watch_directories WHERE parent_path IS NOT NULL AND parent_path != '' "
                        "GROUP BY parent_path ORDER BY parent_path",
                        [](Statement& s) -> std::optional<ParentFolder> {
                            if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                            // MAX skips NULLs, so a flag column comes out NULL only when it is
                            // NULL in every child. SQLite ranks text above numbers, so a text flag
                            // in one child becomes the MAX, and the whole folder is left out.
                            for (int i = 1; i < 5; ++i)
                                if (s.column_type(i) != SQLITE_INTEGER) return std::nullopt;
                            return ParentFolder{s.column_string(0), s.column_int64(1), s.column_int64(2) != 0,
                                                s.column_int64(3) != 0, s.column_int64(4) != 0};
                        }));
    return present_rows(std::move(rows));
}

// A NULL or empty parent is filtered out in the query, so a row without a parent looks the same to
// the caller as an id that does not exist.
Result<std::optional<ParentAndPath>> parent_of_directory(Connection& connection, std::int64_t id) {
    return query_one(
        connection,
        "SELECT parent_path, path FROM watch_directories WHERE id = ?1 AND parent_path IS NOT NULL AND "
        "parent_path != ''",
        [](Statement& s) {
            return ParentAndPath{s.column_string(0), s.column_string(1)};
        },
        id);
}

Result<std::vector<std::int64_t>> children_of_parent(Connection& connection, std::string_view parent_path) {
    TRY(rows, query_all(
                  connection, "SELECT id FROM watch_directories WHERE parent_path = ?1",
                  [](Statement& s) -> std::optional<std::int64_t> {
                      if (s.column_type(0) != SQLITE_INTEGER) return std::nullopt;
                      return s.column_int64(0);
                  },
                  parent_path));
    std::vector<std::int64_t> ids;
    // Rows refused for their type are empty here and are skipped, so the list can be shorter than
    // the number of rows that matched.
    for (auto row : rows)
        if (row) ids.push_back(*row);
    return ids;
}

// The children stay as rows of their own. With NULL as their parent, parent_folders and
// parent_of_directory no longer find them.
Result<int> clear_parent(Connection& connection, std::string_view parent_path) {
    return execute_counted(connection, "UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1",
                           parent_path);
}

// Removes the child rows themselves, where clear_parent only detaches them. Ids needed afterwards
// must be taken from children_of_parent first.
Result<int> delete_children_of_parent(Connection& connection, std::string_view parent_path) {
    return execute_counted(connection, "DELETE FROM watch_directories WHERE parent_path = ?1", parent_path);
}

// MAX with two arguments is SQLite's scalar form, applied to this one row: a count of 3 lowered by
// 5 gives MAX(0, -2), which is 0. An unknown tag id changes nothing and is no error.
Result<void> lower_tag_count(Connection& connection, std::int64_t tag_id, std::int64_t uses) {
    return execute_bound(connection, "UPDATE tags SET post_count = MAX(0, post_count - ?1) WHERE id = ?2", uses,
                         tag_id);
}

}  // namespace mirrowdale::db
