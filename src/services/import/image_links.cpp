/*
 * Hands one image's collection places and watch history to another in one transaction. Each table
 * gets a move that passes over conflicting rows, then a delete of the rows left behind.
 */
#include "services/import/image_links.hpp"

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

constexpr std::string_view kOfImage = "library_id = ?1 AND directory_id = ?2 AND image_id = ?3";

}  // namespace

// `from` and `to` must differ: with one id for both, the deletes would take the very rows the
// moves had kept.
db::Result<void> carry_image_links(const db::Library& main, const std::string& library_uuid, std::int64_t directory_id,
                                   std::int64_t from, std::int64_t to) {
    TRY(connection, main.pool.get());
    db::Connection& conn = connection.get();
    TRY(transaction, db::Transaction::begin(conn));
    const std::string of_image(kOfImage);
    auto move = [&](std::string_view table) {
        return db::execute_bound(conn, fmt::format("UPDATE OR IGNORE {} SET image_id = ?4 WHERE {}", table, of_image),
                                 library_uuid, directory_id, from, to);
    };
    auto left = [&](const std::string& sql) { return db::execute_bound(conn, sql, library_uuid, directory_id, from); };
    // What stays of `from` after the moves is what `to` had already.
    if (auto done = move("collection_items"); !done) return done;
    // Has to run before the delete, while the left-over rows still name the collections that held
    // both images. Such a collection of 5 goes to 4; one that held only `from` keeps its count.
    if (auto done = left("UPDATE collections SET item_count = MAX(0, item_count - 1) WHERE id IN (SELECT collection_id "
                         "FROM collection_items WHERE " +
                         of_image + ")");
        !done)
        return done;
    if (auto done = left("DELETE FROM collection_items WHERE " + of_image); !done) return done;
    if (auto done = move("watch_history"); !done) return done;
    if (auto done = left("DELETE FROM watch_history WHERE " + of_image); !done) return done;
    return transaction.commit();
}

}  // namespace mirrowdale::services
