/*
 * Reads and writes collections and their items through SQL statements on the caller's connection,
 * passing the first error back at once. Reads turn rows into records and drop those that lack a
 * required column. Calls that look for an item of a known origin share one condition and one
 * binder, which must be given the same starting parameter number. The stored item count is
 * separate from the item rows: inserting or deleting an item leaves it alone, so the caller has to
 * update it afterwards, within the same transaction.
 */
#include "db/collections.hpp"

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::db {

namespace {

constexpr std::string_view kCollectionColumns =
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at FROM collections";

// Nothing for a row without its id, name or count.
std::optional<CollectionRecord> collection_record(Statement& s) {
    // Column numbers follow the order of kCollectionColumns, so a column added or moved there has
    // to be matched here.
    if (s.column_is_null(0) || s.column_is_null(1) || s.column_is_null(4)) return std::nullopt;
    return CollectionRecord{s.column_int64(0),          s.column_string(1), s.column_optional_text(2),
                            s.column_optional_int64(3), s.column_int64(4),  s.column_optional_text(5),
                            s.column_optional_text(6)};
}

// Nothing for an item without its image id.
std::optional<CollectionItem> collection_item(Statement& s) {
    if (s.column_is_null(0)) return std::nullopt;
    return CollectionItem{s.column_int64(0), s.column_optional_int64(1), s.column_optional_text(2)};
}

// The condition that picks the items of one listed image, its parameters numbered from `first`
// (collection, image, then the origin's directory and library).
std::string matching(const std::optional<ItemOrigin>& origin, int first) {
    // With an origin and `first` = 1 this gives "collection_id = ?1 AND image_id = ?2 AND
    // (directory_id IS NULL OR (directory_id = ?3 AND library_id = ?4))". The outer parentheses
    // keep the OR from reaching past the collection and image tests.
    std::string where = fmt::format("collection_id = ?{} AND image_id = ?{}", first, first + 1);
    if (origin)
        where += fmt::format(" AND (directory_id IS NULL OR (directory_id = ?{} AND library_id = ?{}))", first + 2,
                             first + 3);
    return where;
}

// Binds the parameters of `matching`.
Result<void> bind_item(Statement& statement, std::int64_t collection_id, std::int64_t image_id,
                       const std::optional<ItemOrigin>& origin, int first) {
    TRY_OK(statement.bind(first, collection_id));
    TRY_OK(statement.bind(first + 1, image_id));
    // Without an origin the condition has only two parameters, and binding a third would fail as
    // out of range.
    if (!origin) return {};
    TRY_OK(statement.bind(first + 2, origin->directory_id));
    return statement.bind(first + 3, origin->library_uuid);
}

}  // namespace

Result<std::vector<CollectionRecord>> list_collections(Connection& connection) {
    // A new collection has no updated_at until its first change, so its creation time places it in
    // the list.
    TRY(rows,
        query_all(connection, fmt::format("{} ORDER BY COALESCE(updated_at, created_at) DESC", kCollectionColumns),
                  collection_record));
    return present_rows(std::move(rows));
}

Result<std::optional<CollectionRecord>> find_collection(Connection& connection, std::int64_t collection_id) {
    TRY(row,
        query_one(connection, fmt::format("{} WHERE id = ?1", kCollectionColumns), collection_record, collection_id));
    // `row` is an optional within an optional: the outer one is empty when no row matched, the
    // inner one when the row lacked a required column. Both reach the caller as nothing.
    if (!row) return std::nullopt;
    return std::move(*row);
}

Result<std::int64_t> insert_collection(Connection& connection, std::string_view name,
                                       std::optional<std::string_view> description, std::string_view created_at) {
    TRY_OK(execute_bound(connection,
                         "INSERT INTO collections (name, description, item_count, created_at) VALUES (?1, ?2, 0, ?3)",
                         name, description, created_at));
    return connection.last_insert_rowid();
}

Result<void> update_collection(Connection& connection, std::int64_t collection_id, std::string_view updated_at,
                               const CollectionChanges& changes) {
    // The timestamp is always set, so the SET list is never empty, even when no other field
    // changes. Parameters are numbered as fields are added: with only a description and a cover,
    // they take ?2 and ?3, and the id takes ?4.
    std::string assignments = "updated_at = ?1";
    int next = 2;
    if (changes.name) assignments += fmt::format(", name = ?{}", next++);
    if (changes.description) assignments += fmt::format(", description = ?{}", next++);
    if (changes.cover_image_id) assignments += fmt::format(", cover_image_id = ?{}", next++);
    TRY(statement, connection.prepare(fmt::format("UPDATE collections SET {} WHERE id = ?{}", assignments, next)));
    TRY_OK(statement.bind(1, updated_at));
    // Binding must test the same fields in the same order as the text was built, or values land in
    // the wrong columns. `index` ends equal to `next`, the number of the id.
    int index = 2;
    if (changes.name) {
        TRY_OK(statement.bind(index++, std::string_view(*changes.name)));
    }
    if (changes.description) {
        TRY_OK(statement.bind(index++, std::string_view(*changes.description)));
    }
    if (changes.cover_image_id) {
        TRY_OK(statement.bind(index++, *changes.cover_image_id));
    }
    TRY_OK(statement.bind(index, collection_id));
    return statement.run();
}

Result<void> delete_collection(Connection& connection, std::int64_t collection_id) {
    // Two separate statements: without a transaction around them, a failure of the second would
    // leave the collection in place with its items gone.
    TRY_OK(execute_bound(connection, "DELETE FROM collection_items WHERE collection_id = ?1", collection_id));
    return execute_bound(connection, "DELETE FROM collections WHERE id = ?1", collection_id);
}

Result<std::vector<CollectionItem>> collection_items(Connection& connection, std::int64_t collection_id,
                                                     std::int64_t limit, std::int64_t offset) {
    // The id settles ties between equal sort_order values, so successive pages neither repeat nor
    // skip an item. SQLite reads a negative LIMIT as no limit.
    TRY(rows, query_all(connection,
                        "SELECT image_id, directory_id, library_id FROM collection_items WHERE collection_id = ?1 "
                        "ORDER BY sort_order, id LIMIT ?2 OFFSET ?3",
                        collection_item, collection_id, limit, offset));
    // Items without an image id are dropped after LIMIT has been applied, so a page may come back
    // shorter than `limit` though more items follow.
    return present_rows(std::move(rows));
}

Result<std::optional<CollectionItem>> first_item_of_image(Connection& connection, std::int64_t collection_id,
                                                          std::int64_t image_id) {
    return query_one(
        kept, connection,
        "SELECT directory_id, library_id FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 "
        "ORDER BY sort_order, id LIMIT 1",
        [image_id](Statement& s) {
            // The image id comes from the argument rather than the row, so the selected columns
            // start at the directory.
            return CollectionItem{image_id, s.column_optional_int64(0), s.column_optional_text(1)};
        },
        collection_id, image_id);
}

Result<std::int64_t> next_item_order(Connection& connection, std::int64_t collection_id) {
    // MAX over no rows is NULL, which COALESCE turns into 0, so an empty collection starts at 1.
    // Gaps left by deleted items are not refilled: orders 1, 2 and 7 give 8.
    TRY(top, query_one(
                 connection, "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1",
                 [](Statement& s) { return s.column_int64(0); }, collection_id));
    return top ? *top + 1 : 1;
}

Result<bool> holds_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                        const std::optional<ItemOrigin>& origin) {
    TRY(statement,
        connection.prepare(fmt::format("SELECT COUNT(*) FROM collection_items WHERE {}", matching(origin, 1))));
    TRY_OK(bind_item(statement, collection_id, image_id, origin, 1));
    TRY(row, statement.step());
    // COUNT yields a row even when nothing matches, so the number decides, not the presence of a
    // row. An item stored without a directory counts as held for whatever origin is asked about.
    return row && statement.column_int64(0) > 0;
}

Result<void> insert_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                         std::int64_t sort_order, const std::optional<ItemOrigin>& origin) {
    // Without an origin both location columns are stored as NULL, the form that `matching` later
    // accepts for any origin. Nothing here looks for an existing item; holds_item answers that
    // beforehand.
    return execute_bound(
        kept, connection,
        "INSERT INTO collection_items (collection_id, image_id, sort_order, directory_id, library_id) VALUES (?1, ?2, "
        "?3, ?4, ?5)",
        collection_id, image_id, sort_order, origin ? std::optional(origin->directory_id) : std::nullopt,
        origin ? std::optional(origin->library_uuid) : std::nullopt);
}

Result<void> delete_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                         const std::optional<ItemOrigin>& origin) {
    // Every matching row goes, so an item with this origin and one without a directory are both
    // deleted. Matching none is still a success.
    TRY(statement, connection.prepare(fmt::format("DELETE FROM collection_items WHERE {}", matching(origin, 1))));
    TRY_OK(bind_item(statement, collection_id, image_id, origin, 1));
    return statement.run();
}

Result<void> set_item_order(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                            const std::optional<ItemOrigin>& origin, std::int64_t sort_order) {
    // ?1 is taken by the new order, so the condition starts at 2 and, with an origin, runs to ?5;
    // bind_item below needs the same 2.
    TRY(statement,
        connection.prepare(fmt::format("UPDATE collection_items SET sort_order = ?1 WHERE {}", matching(origin, 2))));
    TRY_OK(statement.bind(1, sort_order));
    TRY_OK(bind_item(statement, collection_id, image_id, origin, 2));
    return statement.run();
}

Result<std::int64_t> count_items(Connection& connection, std::int64_t collection_id) {
    TRY(count, query_one(
                   connection, "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1",
                   [](Statement& s) { return s.column_int64(0); }, collection_id));
    // Counts the actual rows, whatever item_count says; the result can be passed to set_item_count
    // to bring the two into line.
    return count.value_or(0);
}

Result<void> note_added_items(Connection& connection, std::int64_t collection_id, std::int64_t added,
                              std::int64_t cover_image_id, std::string_view updated_at) {
    // The addition happens inside the database, on the stored value: a count of 5 with 3 added
    // becomes 8. `added` should therefore be the number of items really inserted, not the number
    // requested.
    TRY_OK(execute_bound(connection,
                         "UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3", added,
                         updated_at, collection_id));
    // The NULL test sits in the WHERE clause, so a cover already chosen is kept and no earlier
    // read is needed.
    return execute_bound(connection,
                         "UPDATE collections SET cover_image_id = ?1 WHERE id = ?2 AND cover_image_id IS NULL",
                         cover_image_id, collection_id);
}

Result<void> set_item_count(Connection& connection, std::int64_t collection_id, std::int64_t count,
                            std::string_view updated_at) {
    // Replaces the count outright, unlike note_added_items, and leaves the cover as it is.
    return execute_bound(connection, "UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3", count,
                         updated_at, collection_id);
}

}  // namespace mirrowdale::db
