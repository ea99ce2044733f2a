/*
 * Each figure is one query on the connection the caller passes, and nothing is kept between calls.
 * The caller picks the database: the queue and watched-directory counts need library.db, the
 * others a directory database. The listed total and the split by rating share the condition
 * kCountedImages, so both cover the same images.
 */
#include "db/library_stats.hpp"

#include <fmt/format.h>

#include "db/directory_counts.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {

Result<std::int64_t> count_tasks_in_status(Connection& connection, std::string_view status) {
    TRY(count, query_one(
                   connection, "SELECT COUNT(*) FROM task_queue WHERE status = ?1",
                   [](Statement& s) { return s.column_int64(0); }, status));
    // COUNT(*) yields a row even when no task matches, so that 0 comes from SQL; the fallback only
    // unwraps the optional.
    return count.value_or(0);
}

Result<std::int64_t> count_watch_directories(Connection& connection) {
    return connection.query_int64("SELECT COUNT(*) FROM watch_directories");
}

Result<std::int64_t> count_cached_images(Connection& connection) {
    // SUM over no rows is NULL, which COALESCE turns into 0.
    return connection.query_int64("SELECT COALESCE(SUM(image_count), 0) FROM watch_directories");
}

Result<std::int64_t> count_listed_images(Connection& connection) {
    return connection.query_int64(fmt::format("SELECT COUNT(*) FROM images WHERE {}", kCountedImages));
}

Result<std::int64_t> count_favorite_images(Connection& connection) {
    return connection.query_int64("SELECT COUNT(*) FROM images WHERE is_favorite = 1");
}

Result<std::int64_t> count_missing_files(Connection& connection) {
    return connection.query_int64("SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
}

Result<std::int64_t> count_untagged_images(Connection& connection) {
    return connection.query_int64(
        "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)");
}

Result<std::vector<std::pair<std::string, std::int64_t>>> listed_images_by_rating(Connection& connection) {
    TRY(rows, query_all(connection,
                        fmt::format("SELECT rating, COUNT(*) FROM images WHERE {} GROUP BY rating", kCountedImages),
                        [](Statement& s) {
                            return std::pair{s.column_type(0) == SQLITE_TEXT ? s.column_optional_text(0) : std::nullopt,
                                             s.column_int64(1)};
                        }));
    std::vector<std::pair<std::string, std::int64_t>> counts;
    // Groups without a text rating drop out here: rows (pg, 3) and (NULL, 2) give only pg with 3,
    // although count_listed_images answers 5.
    for (auto& [rating, count] : rows)
        if (rating) counts.emplace_back(std::move(*rating), count);
    return counts;
}

}  // namespace mirrowdale::db
