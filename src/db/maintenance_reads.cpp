/*
 * Collects ids, paths and hashes for maintenance jobs, each function running one query and copying
 * its rows out before it returns. Nothing is written here. Both image id lists go through
 * integer_ids, which filters by stored type; the caller must pass a directory database for
 * everything except the enabled watched directories.
 */
#include "db/maintenance_reads.hpp"

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

// `sql` must select the id as its first column.
Result<std::vector<std::int64_t>> integer_ids(Connection& connection, std::string_view sql) {
    TRY(rows, query_all(connection, sql, [](Statement& s) {
            // The type is checked first because SQLite would convert other values: a text such as
            // "abc" would read as 0 and pass for an id.
            return s.column_type(0) == SQLITE_INTEGER ? std::optional(s.column_int64(0)) : std::nullopt;
        }));
    std::vector<std::int64_t> ids;
    for (auto id : rows)
        if (id) ids.push_back(*id);
    return ids;
}

}  // namespace

Result<std::vector<std::int64_t>> every_image_id(Connection& directory) {
    return integer_ids(directory, "SELECT id FROM images");
}

Result<std::vector<std::int64_t>> untagged_image_ids(Connection& directory) {
    return integer_ids(directory, "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
}

Result<std::int64_t> count_file_records(Connection& directory, std::string_view original_path) {
    TRY(count, query_one(
                   directory, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1",
                   [](Statement& s) { return s.column_int64(0); }, original_path));
    return count.value_or(0);
}

// The join yields a row per present file, so an image with two of them appears twice, with the
// same hash and different file records.
Result<std::vector<ThumbnailSource>> thumbnail_sources(Connection& directory) {
    return query_all(directory,
                     "SELECT i.file_hash, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
                     "WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL",
                     [](Statement& s) {
                         return ThumbnailSource{s.column_string(0), s.column_string(1)};
                     });
}

Result<std::vector<std::int64_t>> enabled_watch_directory_ids(Connection& main) {
    return query_all(main, "SELECT id FROM watch_directories WHERE enabled = 1 ORDER BY id",
                     [](Statement& s) { return s.column_int64(0); });
}

}  // namespace mirrowdale::db
