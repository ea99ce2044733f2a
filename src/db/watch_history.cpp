/*
 * Runs the SQL behind stored playback positions, one statement per function on the connection it
 * is handed. A caller first asks which directories an image's legacy rows carry, decides from that
 * which of them belong to its locator, and passes the decision on as the two flags in
 * WatchLocatorRows. Looking up and forgetting match the locator's own row together with the
 * admitted legacy rows. Taking legacy rows over is a delete followed by a store, and as no
 * transaction is opened here, a caller that needs both to hold together must supply one.
 */
#include "db/watch_history.hpp"

namespace mirrowdale::db {

// A locator's rows are bound ?1 library, ?2 directory, ?3 image; the guards ?4 and ?5 admit its
// legacy rows with that directory and without one.

Result<std::vector<std::optional<std::int64_t>>> legacy_watch_directories(Connection& connection,
                                                                          std::int64_t image_id) {
    // One entry per row, so a directory could repeat; an empty optional stands for a row without a
    // directory, an empty vector for no legacy rows at all.
    return query_all(
        connection, "SELECT directory_id FROM watch_history WHERE library_id IS NULL AND image_id = ?1",
        [](Statement& s) { return s.column_optional_int64(0); }, image_id);
}

Result<void> delete_adopted_watch_rows(Connection& connection, const WatchLocatorRows& rows) {
    // The numbering differs here: ?1 image, ?2 and ?3 the guards, ?4 directory. A guard bound to 0
    // switches its branch off, so with both flags false nothing is deleted. With only
    // legacy_of_directory set and directory 7, a legacy row of directory 7 goes and one without a
    // directory stays.
    return execute_bound(
        connection,
        "DELETE FROM watch_history WHERE library_id IS NULL AND image_id = ?1 AND ( (?2 AND directory_id = ?4) OR "
        "(?3 AND directory_id IS NULL) )",
        rows.image_id, rows.legacy_of_directory ? 1 : 0, rows.legacy_unscoped ? 1 : 0, rows.directory_id);
}

Result<void> store_watch_position(Connection& connection, std::string_view library_id, std::int64_t directory_id,
                                  std::int64_t image_id, const WatchPosition& position) {
    // SQLite accepts this ON CONFLICT clause only if a unique index or primary key covers exactly
    // these three columns. NULLs count as distinct in such an index, so a legacy row never
    // conflicts and stays beside the new row unless it was deleted first.
    return execute_bound(
        connection,
        "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, completed, "
        "last_watched) VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) ON CONFLICT(library_id, directory_id, "
        "image_id) DO UPDATE SET playback_position = excluded.playback_position, duration = excluded.duration, "
        "completed = excluded.completed, last_watched = CURRENT_TIMESTAMP",
        library_id, directory_id, image_id, position.position, position.duration, position.completed ? 1 : 0);
}

Result<std::optional<StoredWatchPosition>> find_watch_position(Connection& connection, const WatchLocatorRows& rows) {
    // `library_id IS NULL` is 0 for the locator's own row and 1 for a legacy one, so the ascending
    // sort puts its own row first and LIMIT 1 keeps it.
    return query_one(
        connection,
        "SELECT image_id, playback_position, duration, completed, last_watched FROM watch_history WHERE image_id = ?3 "
        "AND ( (library_id = ?1 AND directory_id = ?2) OR (?4 AND library_id IS NULL AND directory_id = ?2) OR (?5 AND "
        "library_id IS NULL AND directory_id IS NULL) ) ORDER BY library_id IS NULL ASC LIMIT 1",
        [](Statement& s) {
            return StoredWatchPosition{s.column_int64(0),
                                       {s.column_double(1), s.column_double(2), s.column_int64(3) != 0},
                                       s.column_optional_text(4)};
        },
        rows.library_id, rows.directory_id, rows.image_id, rows.legacy_of_directory ? 1 : 0,
        rows.legacy_unscoped ? 1 : 0);
}

Result<int> forget_watch_position(Connection& connection, const WatchLocatorRows& rows) {
    // The condition must stay the same as in find_watch_position: if only the locator's own row
    // went, an admitted legacy row would surface at the next lookup.
    return execute_counted(connection,
                           "DELETE FROM watch_history WHERE image_id = ?3 AND ( (library_id = ?1 AND directory_id = "
                           "?2) OR (?4 AND library_id IS NULL AND directory_id = ?2) OR (?5 AND library_id IS NULL AND "
                           "directory_id IS NULL) )",
                           rows.library_id, rows.directory_id, rows.image_id, rows.legacy_of_directory ? 1 : 0,
                           rows.legacy_unscoped ? 1 : 0);
}

Result<int> forget_all_watch_positions(Connection& connection) {
    return execute_counted(connection, "DELETE FROM watch_history");
}

Result<std::vector<UnfinishedWatch>> unfinished_watches(Connection& connection) {
    // A position of 0 counts as not started. Rows are not merged per image, so the optional
    // directory and library tell the caller which row it has.
    return query_all(
        connection,
        "SELECT image_id, playback_position, duration, last_watched, directory_id, library_id FROM watch_history "
        "WHERE completed = 0 AND playback_position > 0 ORDER BY last_watched DESC",
        [](Statement& s) {
            return UnfinishedWatch{s.column_int64(0),         s.column_double(1),         s.column_double(2),
                                   s.column_optional_text(3), s.column_optional_int64(4), s.column_optional_text(5)};
        });
}

}  // namespace mirrowdale::db
