/*
 * Keeps a directory's figures in the main database's `watch_directories` row in step with its own
 * database, either by adding differences or by writing totals from a full count. The per-image and
 * full-count queries run on a directory connection, the two UPDATEs on a main one.
 * `recount_directory` joins both sides.
 */
#include "db/directory_counts.hpp"

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {

// `schema` is formatted into the SQL because a schema name cannot be bound as a parameter; only
// the id is bound.
Result<bool> image_stands(Connection& directory, std::int64_t image_id, std::string_view schema) {
    TRY(stands,
        query_one(
            directory,
            fmt::format("SELECT EXISTS (SELECT 1 FROM {}.image_files WHERE image_id = ?1 AND file_status != 'missing' "
                        "AND curation_discarded_at IS NULL)",
                        schema),
            [](Statement& row) { return row.column_int64(0) != 0; }, image_id));
    return stands.value_or(false);
}

// The tagged share stays 0, as `step_directory_counts` takes no tagged figure. The other two are
// independent: a favourite whose only file is discarded gives {0, 0, 1}.
Result<DirectoryCounts> image_share(Connection& directory, std::int64_t image_id) {
    TRY(favourite, query_one(
                       directory, "SELECT is_favorite FROM images WHERE id = ?1",
                       [](Statement& row) { return row.column_int64(0) != 0; }, image_id));
    if (!favourite) return DirectoryCounts{};
    TRY(stands, image_stands(directory, image_id));
    return DirectoryCounts{stands ? 1 : 0, 0, *favourite ? 1 : 0};
}

// Negative arguments take away; a count of 2 stepped by -3 ends at 0.
Result<void> step_directory_counts(Connection& main, std::int64_t directory_id, std::int64_t images,
                                   std::int64_t favourites) {
    return execute_bound(main,
                         "UPDATE watch_directories SET image_count = MAX(0, image_count + ?2), "
                         "favorited_count = MAX(0, favorited_count + ?3) WHERE id = ?1",
                         directory_id, images, favourites);
}

Result<DirectoryCounts> count_directory(Connection& directory) {
    DirectoryCounts counts;
    // Named, since `queries` holds only a view of this text.
    const auto counted = fmt::format("SELECT COUNT(*) FROM images WHERE {}", kCountedImages);
    const std::pair<std::string_view, std::int64_t*> queries[] = {
        {counted, &counts.images},
        {"SELECT COUNT(DISTINCT image_id) FROM image_tags", &counts.tagged},
        {"SELECT COUNT(*) FROM images WHERE is_favorite = 1", &counts.favorited},
    };
    for (auto [sql, out] : queries) {
        // A failing query returns its error at once, so no half-filled counts get out.
        TRY(value, directory.query_int64(sql));
        *out = value;
    }
    return counts;
}

Result<void> store_directory_counts(Connection& main, std::int64_t directory_id, const DirectoryCounts& counts) {
    return execute_bound(main,
                         "UPDATE watch_directories SET image_count = ?2, tagged_count = ?3, favorited_count = ?4 "
                         "WHERE id = ?1",
                         directory_id, counts.images, counts.tagged, counts.favorited);
}

void recount_directory(const Library& library, std::int64_t directory_id) {
    auto pool = library.directory_dbs.find_open(directory_id);
    if (!pool) return;
    // Starts as an error only so that it can be declared outside the block that fills it.
    Result<DirectoryCounts> counts = std::unexpected(std::string());
    {
        // The block ends the hold on the directory connection before a main one is asked for.
        auto directory = pool->get();
        if (!directory) return;
        counts = count_directory(directory->get());
    }
    if (!counts) return;
    auto main = library.pool.get();
    if (!main) return;
    (void)store_directory_counts(main->get(), directory_id, *counts);
}

}  // namespace mirrowdale::db
