#pragma once
// The `watch_directories` rows of library.db as the directory routes add, move, list and remove
// them, and the tag counts a removal lowers.  Every read answers the whole result or the error
// that stopped it: a failure part-way is reported, never answered as fewer rows.  Paths match as
// exact text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace mirrowdale::db {

// The row of that id with the `columns` given (a constant of the caller's, which reads them), as
// `read` makes it from the statement; nothing when there is none.
template <class Read>
auto find_watch_directory(Connection& connection, std::string_view columns, std::int64_t id, Read read) {
    return query_one(connection, fmt::format("SELECT {} FROM watch_directories WHERE id = ?1", columns),
                     std::move(read), id);
}
// Every row with the `columns` given, each as `read` makes it from the statement.
template <class Read>
auto list_watch_directories(Connection& connection, std::string_view columns, Read read) {
    return query_all(connection, fmt::format("SELECT {} FROM watch_directories", columns), std::move(read));
}

struct NewWatchDirectory {
    std::string_view path, name;
    bool recursive, auto_tag, auto_age_detect;
    std::string_view created_at;
};
// Adds the row, enabled; answers its id.
Result<std::int64_t> insert_watch_directory(Connection& connection, const NewWatchDirectory& row);

// The folder of the watched directory; nothing when there is none of that id.
Result<std::optional<std::string>> watch_directory_path(Connection& connection, std::int64_t directory_id);

struct WatchDirectoryPlace {
    std::string path;
    bool recursive;
};
// The row's folder; nothing when there is no row of that id, or its path is not text or its
// recursive flag not an integer.
Result<std::optional<WatchDirectoryPlace>> find_watch_directory_place(Connection& connection, std::int64_t id);

// What the ComfyUI node discovery starts from: the folder and the node ids configured (none when
// not text).  Nothing when there is no row of that id or its path is not text.
struct ComfyUiDirectory {
    std::string path;
    bool recursive;
    std::optional<std::string> prompt_node_ids, negative_node_ids;
};
Result<std::optional<ComfyUiDirectory>> find_comfyui_directory(Connection& connection, std::int64_t id);

// One column of the row and its new value, a text or a flag.  The column is named by the caller's
// own constants, never by a client's text.
struct DirectorySetting {
    std::string_view column;
    std::variant<std::string_view, bool> value;
};
// Sets the columns of the row in one statement; answers the number of rows changed, 0 when there
// is none of that id.
Result<int> update_watch_directory(Connection& connection, std::int64_t id, std::span<const DirectorySetting> settings);

// The number of rows deleted: 0 when there is none of that id.
Result<int> delete_watch_directory(Connection& connection, std::int64_t id);

// Whether a row has exactly this path; with `except`, a row other than that one.
Result<bool> path_is_watched(Connection& connection, std::string_view path,
                             std::optional<std::int64_t> except = std::nullopt);
Result<void> set_watch_directory_path(Connection& connection, std::int64_t id, std::string_view path);

// Every row's path and id.
Result<std::vector<std::pair<std::string, std::int64_t>>> watch_directory_paths(Connection& connection);
// The ids of the later rows of each path that several rows have, the lowest id of each left out.
Result<std::vector<std::int64_t>> later_repeated_directories(Connection& connection);

// ---- parent folders ----

struct ParentFolder {
    std::string path;
    std::int64_t child_count;
    bool recursive, auto_tag, auto_age_detect;  // set when one child has it
};
// Each folder that rows name as their parent, by path; one whose values do not hold their types is
// left out.
Result<std::vector<ParentFolder>> parent_folders(Connection& connection);

struct ParentAndPath {
    std::string parent_path, path;
};
// The parent folder and path of the row, when it has a parent.
Result<std::optional<ParentAndPath>> parent_of_directory(Connection& connection, std::int64_t id);

// The ids of the rows whose parent is `parent_path` (one whose id is not an integer is left out).
Result<std::vector<std::int64_t>> children_of_parent(Connection& connection, std::string_view parent_path);
// The number of rows that no longer have `parent_path` as their parent.
Result<int> clear_parent(Connection& connection, std::string_view parent_path);
// The number of rows of that parent deleted.
Result<int> delete_children_of_parent(Connection& connection, std::string_view parent_path);

// ---- tags ----

// Lowers the tag's count by `uses`, never below 0.
Result<void> lower_tag_count(Connection& connection, std::int64_t tag_id, std::int64_t uses);

}  // namespace mirrowdale::db
