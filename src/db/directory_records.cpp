/*
 * Reads and changes the rows of a directory database, one SQL statement for most functions, on a
 * connection the caller lends. None of them opens a transaction, so a caller that needs several
 * steps to hold together must open one. Reads that check column types answer an empty optional for
 * an unfit row, and present_rows then drops it. A file's state lies in two columns, file_exists
 * and file_status, which the functions that bring a record back set together.
 */
#include "db/directory_records.hpp"

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// Code points, as SQLite's substr counts them on text.
std::int64_t characters(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "D:/é" is 5 bytes but 4
    // characters.
    std::int64_t count = 0;
    for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
    return count;
}

std::string text_column(Statement& s) { return s.column_string(0); }

}  // namespace

Result<std::vector<FileRecordRow>> list_file_records(Connection& connection) {
    TRY(rows,
        query_all(connection, "SELECT id, image_id, original_path, curation_discarded_at, file_status FROM image_files",
                  [](Statement& s) -> std::optional<FileRecordRow> {
                      // SQLite lets a column hold a value of another type, and reading it as an
                      // integer would convert it, giving 0 for a text such as "abc". The check
                      // keeps such an id from being taken for a real one.
                      if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_INTEGER ||
                          s.column_type(2) != SQLITE_TEXT)
                          return std::nullopt;
                      // A record counts as discarded when it has a discard time; the time itself
                      // is not read.
                      return FileRecordRow{s.column_int64(0), s.column_int64(1), s.column_string(2),
                                           !s.column_is_null(3), s.column_optional_text(4)};
                  }));
    return present_rows(std::move(rows));
}

Result<std::optional<std::string>> image_hash_if_recorded(Connection& connection, std::int64_t image_id) {
    TRY(hash, query_one(
                  connection, "SELECT file_hash FROM images WHERE id = ?1",
                  [](Statement& s) { return s.column_optional_text(0); }, image_id));
    // Two optionals are nested here: the outer one is empty when there is no such image, the inner
    // one when its hash is NULL. Both end as nothing.
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

Result<std::vector<std::string>> image_file_hashes(Connection& connection) {
    return query_all(connection, "SELECT file_hash FROM images WHERE file_hash IS NOT NULL", text_column);
}

Result<std::int64_t> count_images(Connection& connection) {
    return connection.query_int64("SELECT COUNT(*) FROM images");
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> tag_uses(Connection& connection) {
    // Grouping runs over the links, so a tag without any link has no entry rather than a count of
    // 0.
    return query_all(connection, "SELECT tag_id, COUNT(image_id) FROM image_tags GROUP BY tag_id", [](Statement& s) {
        return std::pair{s.column_int64(0), s.column_int64(1)};
    });
}

Result<void> delete_file_record(Connection& connection, std::int64_t file_id) {
    return execute_bound(connection, "DELETE FROM image_files WHERE id = ?1", file_id);
}

Result<bool> delete_image_without_files(Connection& connection, std::int64_t image_id) {
    TRY(left, query_one(
                  connection, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1",
                  [](Statement& s) { return s.column_int64(0); }, image_id));
    // COUNT always gives one row, so the fallback only unwraps the optional. One remaining record
    // is enough to keep the image, even if its file is missing or discarded.
    if (left.value_or(0) > 0) return false;
    TRY_OK(execute_bound(connection, "DELETE FROM images WHERE id = ?1", image_id));
    return true;
}

Result<void> mark_file_available(Connection& connection, std::int64_t file_id) {
    // Both columns change together because readers differ: existing_image_files goes by
    // file_exists, list_file_records and non_favourite_files by file_status.
    return execute_bound(connection, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1",
                         file_id);
}

Result<bool> path_recorded_elsewhere(Connection& connection, std::string_view path, std::int64_t file_id) {
    // The record's own id is left out, so a record that already names the path does not clash with
    // itself.
    TRY(count, query_one(
                   connection, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2",
                   [](Statement& s) { return s.column_int64(0); }, path, file_id));
    return count.value_or(0) > 0;
}

Result<void> relink_file_record(Connection& connection, std::int64_t file_id, std::string_view path) {
    return execute_bound(connection,
                         "UPDATE image_files SET original_path = ?1, file_exists = 1, file_status = 'available' "
                         "WHERE id = ?2",
                         path, file_id);
}

Result<std::vector<ImageFilePath>> existing_image_files(Connection& connection) {
    TRY(rows, query_all(connection,
                        "SELECT i.id, f.original_path\n"
                        "FROM images i\n"
                        "JOIN image_files f ON f.image_id = i.id\n"
                        "WHERE f.file_exists = 1",
                        [](Statement& s) -> std::optional<ImageFilePath> {
                            if (s.column_type(1) != SQLITE_TEXT) return std::nullopt;
                            return ImageFilePath{s.column_int64(0), s.column_string(1)};
                        }));
    return present_rows(std::move(rows));
}

Result<std::vector<HashAndPath>> images_of_hash_keys(Connection& connection, std::string_view hash_keys_json) {
    // The keys come as one JSON array in a single parameter, so the statement stays the same for
    // any number of them. A key given twice still yields each image once, and an image without a
    // hash matches none. The inner query takes the record with the lowest id.
    return query_all(
        connection,
        "SELECT i.file_hash, (SELECT f.original_path FROM image_files f WHERE f.image_id = i.id ORDER BY f.id LIMIT 1) "
        "FROM images i WHERE substr(i.file_hash, 1, 16) IN (SELECT value FROM json_each(?1)) ORDER BY i.id",
        [](Statement& s) {
            return HashAndPath{s.column_string(0), s.column_string(1)};
        },
        hash_keys_json);
}

Result<std::vector<NonFavouriteFile>> non_favourite_files(Connection& connection) {
    // COALESCE makes a missing status compare as "not offline" instead of giving NULL.
    return query_all(connection,
                     "SELECT i.id, i.file_hash, f.id, f.original_path, COALESCE(f.file_status, '') = 'drive_offline' "
                     "FROM images i JOIN image_files f ON f.image_id = i.id WHERE i.is_favorite = 0",
                     [](Statement& s) {
                         return NonFavouriteFile{s.column_int64(0), s.column_optional_text(1), s.column_int64(2),
                                                 s.column_string(3), s.column_int64(4) != 0};
                     });
}

// The prefix is compared with substr rather than LIKE, so "%" and "_" in a folder name stand for
// themselves and case counts. With "D:/a" to "E:/b" the length is 4 and the kept tail starts at
// character 5: "D:/a/x.png" becomes "E:/b/x.png". "D:/ab/x.png" matches too, so a caller that
// means one folder ends both prefixes with a separator.
Result<int> move_file_records(Connection& connection, std::string_view old_prefix, std::string_view new_prefix) {
    // The length must be in characters, not bytes: with a byte count, a prefix holding "é" would
    // be compared with too long a piece of the path and match nothing.
    const auto prefix_length = characters(old_prefix);
    return execute_counted(connection,
                           "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2) "
                           "WHERE substr(original_path, 1, ?3) = ?4",
                           new_prefix, prefix_length + 1, prefix_length, old_prefix);
}

}  // namespace mirrowdale::db
