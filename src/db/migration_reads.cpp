/*
 * Reads the watched directories of the main database and the image figures of one directory
 * database, with one SELECT per function. The row callbacks test the SQLite types and answer
 * nothing for a row that does not fit; `present_rows` then strips those empty entries from a list.
 * An SQL error leaves through `TRY` instead, so a dropped row and a failed read stay distinct.
 */
#include "db/migration_reads.hpp"

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

}  // namespace

Result<std::vector<std::int64_t>> watch_directory_ids(Connection& main) {
    TRY(rows, query_all(main, "SELECT id FROM watch_directories", [](Statement& s) {
            return s.column_type(0) == SQLITE_INTEGER ? std::optional(s.column_int64(0)) : std::nullopt;
        }));
    return present_rows(std::move(rows));
}

Result<std::vector<NamedWatchDirectory>> named_watch_directories(Connection& main) {
    TRY(rows,
        query_all(main, "SELECT id, path, name FROM watch_directories ORDER BY id",
                  [](Statement& s) -> std::optional<NamedWatchDirectory> {
                      const int name_type = s.column_type(2);
                      if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT ||
                          (name_type != SQLITE_TEXT && name_type != SQLITE_NULL))
                          return std::nullopt;
                      return NamedWatchDirectory{s.column_int64(0), s.column_string(1), s.column_optional_text(2)};
                  }));
    return present_rows(std::move(rows));
}

Result<std::optional<NamedWatchDirectory>> find_named_watch_directory(Connection& main, std::int64_t id) {
    TRY(row, query_one(
                 main, "SELECT path, name FROM watch_directories WHERE id = ?1",
                 [id](Statement& s) -> std::optional<NamedWatchDirectory> {
                     if (s.column_type(0) != SQLITE_TEXT) return std::nullopt;
                     return NamedWatchDirectory{id, s.column_string(0), s.column_optional_text(1)};
                 },
                 id));
    // The outer optional is empty when no row matched, the inner one when the path was not a text;
    // both answer nothing.
    if (!row) return std::nullopt;
    return std::move(*row);
}

Result<std::int64_t> directory_images_size(Connection& directory) {
    // SUM over no rows is NULL, which COALESCE turns into 0.
    return directory.query_int64("SELECT COALESCE(SUM(file_size), 0) FROM images");
}

Result<std::vector<std::string>> sample_present_file_paths(Connection& directory, std::int64_t limit) {
    // The limit applies in SQL, before paths that are not texts are dropped: limit 5 with one such
    // row answers 4. Without ORDER BY, SQLite chooses which rows come.
    TRY(rows, query_all(
                  directory, "SELECT original_path FROM image_files WHERE file_exists = 1 LIMIT ?1",
                  [](Statement& s) {
                      return s.column_type(0) == SQLITE_TEXT ? std::optional(s.column_string(0)) : std::nullopt;
                  },
                  limit));
    return present_rows(std::move(rows));
}

}  // namespace mirrowdale::db
