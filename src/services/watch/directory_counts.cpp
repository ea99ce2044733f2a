/*
 * Counts a directory's images in its own database and writes the figures to its row in the
 * library's main database, giving the first connection back before the second is taken.
 */
#include "services/watch/directory_counts.hpp"

#include "db/connection.hpp"
#include "db/directory_db.hpp"

namespace mirrowdale::services {

void recount_directory(const db::Library& library, std::int64_t directory_id) {
    // Only an open database: a directory whose database is not there has nothing to recount.
    auto pool = library.directory_dbs.find_open(directory_id);
    if (!pool) return;
    std::int64_t images = 0, tagged = 0, favorited = 0;
    {
        auto d = pool->get();
        if (!d) return;
        auto count = [&](std::string_view sql, std::int64_t& into) {
            // No value becomes -1, which no COUNT can yield, so one failed query leaves all three
            // stored figures as they were; a count of 0 still passes and is written.
            return (into = d->get().query_int64(sql).value_or(-1)) >= 0;
        };
        if (!count("SELECT COUNT(*) FROM images", images) ||
            !count("SELECT COUNT(DISTINCT image_id) FROM image_tags", tagged) ||
            !count("SELECT COUNT(*) FROM images WHERE is_favorite = 1", favorited))
            return;
    }
    auto c = library.pool.get();
    if (!c) return;
    (void)db::execute_bound(c->get(),
                            "UPDATE watch_directories SET image_count = ?1, tagged_count = ?2, favorited_count = ?3 "
                            "WHERE id = ?4",
                            images, tagged, favorited, directory_id);
}

}  // namespace mirrowdale::services
