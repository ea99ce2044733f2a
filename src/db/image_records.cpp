/*
 * Reads and changes the rows that belong to one image, through short bound statements on a
 * connection the caller lends. An optional answer tells a missing row from a database error, and a
 * counted update tells how many rows it touched. A file record is discarded exactly when
 * curation_discarded_at is set; the discard and restore functions write that column, and the
 * record reads filter on it. No transaction is opened here, so a caller that combines several of
 * these calls must provide one.
 */
#include "db/image_records.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// Shared by two queries, which must both select id and then original_path.
FileRecord read_file_record(Statement& s) { return FileRecord{s.column_int64(0), s.column_string(1)}; }

}  // namespace

// The reader passed to image_detail_row takes the columns by position, so a column added in the
// middle would shift all those after it.
const std::string_view kImageDetailRow =
    "SELECT id, filename, original_filename, file_hash, width, height, file_size, rating, is_favorite, prompt, "
    "negative_prompt, model_name, seed, source_url, num_faces, min_detected_age, max_detected_age, detected_ages, "
    "age_detection_data, view_count, created_at, import_source FROM images WHERE id = ?1";

Result<bool> holds_image(Connection& connection, std::int64_t image_id) {
    // The row's presence is the answer, so no column is read.
    TRY(found,
        query_one(
            connection, "SELECT 1 FROM images WHERE id = ?1 LIMIT 1", [](Statement&) { return true; }, image_id));
    return found.has_value();
}

Result<std::optional<std::int64_t>> image_of_file_path(Connection& connection, std::string_view path) {
    // Should several records name the path, the one with the lowest id decides, so repeated
    // lookups agree.
    return query_one(
        connection, "SELECT image_id FROM image_files WHERE original_path = ?1 ORDER BY id LIMIT 1",
        [](Statement& s) { return s.column_int64(0); }, path);
}

Result<void> count_image_view(Connection& connection, std::int64_t image_id) {
    // The addition happens inside the statement, so two connections counting at once do not lose a
    // view. An unknown id changes nothing and is no error.
    return execute_bound(connection, "UPDATE images SET view_count = view_count + 1 WHERE id = ?1", image_id);
}

Result<std::optional<std::string>> image_file_hash(Connection& connection, std::int64_t image_id) {
    // The optional only tells whether the row exists; a NULL hash does not come back as nothing,
    // as it does from image_hash_if_recorded.
    return query_one(
        connection, "SELECT file_hash FROM images WHERE id = ?1", [](Statement& s) { return s.column_string(0); },
        image_id);
}

Result<bool> other_image_with_hash(Connection& connection, std::string_view file_hash, std::int64_t image_id) {
    // An image whose hash is NULL is never equal to the given one, so it is not found here.
    TRY(found, query_one(
                   connection, "SELECT id FROM images WHERE file_hash = ?1 AND id != ?2",
                   [](Statement&) { return true; }, file_hash, image_id));
    return found.has_value();
}

Result<std::optional<std::string>> image_filename(Connection& connection, std::int64_t image_id) {
    return query_one(
        connection, "SELECT filename FROM images WHERE id = ?1", [](Statement& s) { return s.column_string(0); },
        image_id);
}

Result<std::optional<bool>> image_favorite(Connection& connection, std::int64_t image_id) {
    return query_one(
        connection, "SELECT is_favorite FROM images WHERE id = ?1", [](Statement& s) { return s.column_int64(0) != 0; },
        image_id);
}

Result<int> set_image_favorite(Connection& connection, std::int64_t image_id, bool favorite) {
    // The last condition compares both sides as truth values, so only a real change counts.
    // Setting true on a stored 1 compares 1 with 1 and touches no row; on a stored 0 it compares 0
    // with 1 and updates one.
    return execute_counted(connection,
                           "UPDATE images SET is_favorite = ?1 WHERE id = ?2 AND (is_favorite != 0) != (?1 != 0)",
                           std::int64_t{favorite ? 1 : 0}, image_id);
}

Result<std::optional<bool>> toggle_image_favorite(Connection& connection, std::int64_t image_id) {
    // Reading and turning the flag in one statement keeps two toggles from starting at the same
    // old value. RETURNING gives the value after the update: a stored 0 answers true, a stored 1
    // answers false.
    return query_one(
        connection,
        "UPDATE images SET is_favorite = CASE WHEN is_favorite != 0 THEN 0 ELSE 1 END WHERE id = ?1 "
        "RETURNING is_favorite",
        [](Statement& row) { return row.column_int64(0) != 0; }, image_id);
}

Result<int> set_image_rating(Connection& connection, std::int64_t image_id, std::string_view rating) {
    // Unlike set_image_favorite, this counts the image even when it already has that rating, so 0
    // can only mean that the image is not there.
    return execute_counted(connection, "UPDATE images SET rating = ?1 WHERE id = ?2", rating, image_id);
}

Result<std::vector<std::int64_t>> image_tag_ids(Connection& connection, std::int64_t image_id) {
    TRY(rows, query_all(
                  connection, "SELECT tag_id FROM image_tags WHERE image_id = ?1",
                  [](Statement& s) {
                      // The type is checked first because SQLite would convert a text to an
                      // integer, and the resulting 0 would pass for a tag id.
                      return s.column_type(0) == SQLITE_INTEGER ? std::optional(s.column_int64(0)) : std::nullopt;
                  },
                  image_id));
    return present_rows(std::move(rows));
}

Result<std::vector<FileRecord>> image_file_records(Connection& connection, std::int64_t image_id) {
    return query_all(connection, "SELECT id, original_path FROM image_files WHERE image_id = ?1", read_file_record,
                     image_id);
}

Result<std::vector<FileRecord>> kept_file_records(Connection& connection, std::int64_t image_id) {
    // Together with discarded_file_records this splits the image's records in two: each record is
    // in exactly one of the lists.
    return query_all(connection,
                     "SELECT id, original_path FROM image_files WHERE image_id = ?1 AND curation_discarded_at IS NULL",
                     read_file_record, image_id);
}

Result<std::vector<DiscardedFile>> discarded_file_records(Connection& connection, std::int64_t image_id) {
    return query_all(
        connection,
        "SELECT id, original_path, curation_original_path FROM image_files WHERE image_id = ?1 AND "
        "curation_discarded_at IS NOT NULL",
        [](Statement& s) {
            return DiscardedFile{s.column_int64(0), s.column_string(1), s.column_optional_text(2)};
        },
        image_id);
}

Result<void> set_file_path(Connection& connection, std::int64_t record_id, std::string_view path) {
    return execute_bound(connection, "UPDATE image_files SET original_path = ?1 WHERE id = ?2", path, record_id);
}

Result<int> mark_file_discarded(Connection& connection, std::int64_t record_id, std::string_view path,
                                std::string_view original_path) {
    // Both paths are string views, so swapping them would compile: ?1 is where the file lies now,
    // ?2 where it came from. datetime('now') writes UTC. On a record that is already discarded,
    // the earlier origin and time are overwritten.
    return execute_counted(connection,
                           "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
                           "curation_discarded_at = datetime('now') WHERE id = ?3",
                           path, original_path, record_id);
}

Result<int> mark_file_restored(Connection& connection, std::int64_t record_id, std::string_view path) {
    // The path comes from the caller, not from curation_original_path, since the file may have
    // been put back elsewhere. Clearing both curation columns makes the record count as kept
    // again.
    return execute_counted(connection,
                           "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, "
                           "curation_discarded_at = NULL WHERE id = ?2",
                           path, record_id);
}

Result<std::optional<std::string>> first_available_file(Connection& connection, std::int64_t image_id) {
    // The query sets no order, so with several fitting records the caller must not rely on which
    // one it gets.
    return query_one(
        connection,
        "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND curation_discarded_at IS "
        "NULL LIMIT 1",
        [](Statement& s) { return s.column_string(0); }, image_id);
}

Result<std::vector<FileState>> image_file_states(Connection& connection, std::int64_t image_id) {
    TRY(rows, query_all(
                  connection, "SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1",
                  [](Statement& s) -> std::optional<FileState> {
                      // A NULL status fails this check as well, so such a record is left out here,
                      // while list_file_records keeps it with an empty status.
                      if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_INTEGER ||
                          s.column_type(2) != SQLITE_TEXT)
                          return std::nullopt;
                      return FileState{s.column_string(0), s.column_int64(1) != 0, s.column_string(2)};
                  },
                  image_id));
    return present_rows(std::move(rows));
}

Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>> file_paths_with_directories(
    Connection& connection, std::int64_t image_id) {
    return query_all(
        connection, "SELECT original_path, watch_directory_id FROM image_files WHERE image_id = ?1",
        [](Statement& s) {
            return std::pair{s.column_string(0), s.column_optional_int64(1)};
        },
        image_id);
}

Result<void> delete_image_rows(Connection& connection, std::int64_t image_id) {
    // Links and file records go before the image they refer to. If a step fails, the image's row
    // is still there and the delete can be run again; a caller that wants all or nothing wraps the
    // call in a transaction.
    for (auto sql : {"DELETE FROM image_tags WHERE image_id = ?1", "DELETE FROM image_files WHERE image_id = ?1",
                     "DELETE FROM images WHERE id = ?1"}) {
        TRY_OK(execute_bound(connection, sql, image_id));
    }
    return {};
}

// The answer does not line up with the ids: unknown ids have no entry, an id given twice has one,
// and the order is by category and name.
Result<std::vector<TagLabel>> tag_labels(Connection& connection, std::span<const std::int64_t> ids) {
    if (ids.empty()) return std::vector<TagLabel>{};
    std::vector<std::string> placeholders;
    // SQL parameters count from 1: the ids 7 and 9 give "IN (?1,?2)", and the loop below binds 7
    // to ?1 and 9 to ?2. More ids than SQLite allows parameters make the prepare fail, which is
    // answered as an error.
    for (std::size_t i = 1; i <= ids.size(); ++i) placeholders.push_back(fmt::format("?{}", i));
    TRY(statement,
        connection.prepare(fmt::format("SELECT name, category FROM tags WHERE id IN ({}) ORDER BY category, name",
                                       fmt::join(placeholders, ","))));
    for (std::size_t i = 0; i < ids.size(); ++i) TRY_OK(statement.bind(static_cast<int>(i + 1), ids[i]));
    std::vector<TagLabel> tags;
    for (;;) {
        TRY(row, statement.step());
        // A step without a row is the regular end; a failed step has already returned its error,
        // so a partial list is never answered.
        if (!row) return tags;
        if (statement.column_type(0) != SQLITE_TEXT || statement.column_type(1) != SQLITE_TEXT) continue;
        tags.push_back({statement.column_string(0), statement.column_string(1)});
    }
}

}  // namespace mirrowdale::db
