/*
 * Answers two questions about one row of `images`, looked up by id, and passes a failed query on
 * as the error rather than as a missing image.
 */
#include "db/shared_images.hpp"

#include "util/try.hpp"

namespace mirrowdale::db {

Result<bool> image_exists(Connection& directory, std::int64_t image_id) {
    TRY(row, query_one(
                 directory, "SELECT 1 FROM images WHERE id = ?1", [](Statement&) { return true; }, image_id));
    return row.has_value();
}

Result<std::optional<double>> image_duration(Connection& directory, std::int64_t image_id) {
    TRY(row, query_one(
                 directory, "SELECT COALESCE(duration, 0) FROM images WHERE id = ?1",
                 [](Statement& s) -> std::optional<double> {
                     const int type = s.column_type(0);
                     // COALESCE has already turned a NULL duration into 0, so only text or a blob
                     // lands here and reads as nothing.
                     if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
                     return s.column_double(0);
                 },
                 image_id));
    if (!row) return std::nullopt;
    return *row;
}

}  // namespace mirrowdale::db
