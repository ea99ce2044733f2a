#pragma once
// The collections of library.db: `collections` and the `collection_items` that list their images.
// An item remembers where its image lives (directory and library), or holds its image id alone as
// items kept from before directories were stored do.  Every read answers the whole result or the
// error that stopped it, never fewer rows; the changes of one request share the caller's
// transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

struct CollectionRecord {
    std::int64_t id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::int64_t> cover_image_id;
    std::int64_t item_count;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// Every collection, the most recently changed first; a row without its id, name or count is not a
// collection and is left out.
Result<std::vector<CollectionRecord>> list_collections(Connection& connection);
// The collection of that id; nothing when there is none or the row lacks its name or count.
Result<std::optional<CollectionRecord>> find_collection(Connection& connection, std::int64_t collection_id);

// Answers the new collection's id.
Result<std::int64_t> insert_collection(Connection& connection, std::string_view name,
                                       std::optional<std::string_view> description, std::string_view created_at);

// The fields a change sets; those without a value stay as they are.
struct CollectionChanges {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int64_t> cover_image_id;
};
Result<void> update_collection(Connection& connection, std::int64_t collection_id, std::string_view updated_at,
                               const CollectionChanges& changes);

// The collection's items, then its row.
Result<void> delete_collection(Connection& connection, std::int64_t collection_id);

struct CollectionItem {
    std::int64_t image_id;
    std::optional<std::int64_t> directory_id;  // none for items kept from before
    std::optional<std::string> library_id;     // the library's uuid; none counts as the primary
};

// The items in their order; a page of them when `limit` is not negative.  An item without its
// image id is left out.
Result<std::vector<CollectionItem>> collection_items(Connection& connection, std::int64_t collection_id,
                                                     std::int64_t limit = -1, std::int64_t offset = 0);
// The first item, by order, that holds the image (a kept statement: asked once per cover).
Result<std::optional<CollectionItem>> first_item_of_image(Connection& connection, std::int64_t collection_id,
                                                          std::int64_t image_id);

// Where the listed images of a request live.  An item of an image named with its origin is the
// one from there, or one kept from before (which could be it); without an origin, every item of
// that image id.
struct ItemOrigin {
    std::int64_t directory_id;
    std::string_view library_uuid;
};

// One past the highest order of the collection's items, 1 when it has none.
Result<std::int64_t> next_item_order(Connection& connection, std::int64_t collection_id);
Result<bool> holds_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                        const std::optional<ItemOrigin>& origin);
Result<void> insert_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                         std::int64_t sort_order, const std::optional<ItemOrigin>& origin);
Result<void> delete_item(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                         const std::optional<ItemOrigin>& origin);
Result<void> set_item_order(Connection& connection, std::int64_t collection_id, std::int64_t image_id,
                            const std::optional<ItemOrigin>& origin, std::int64_t sort_order);
Result<std::int64_t> count_items(Connection& connection, std::int64_t collection_id);

// After items were added: the count grows by `added`, and the cover is `cover_image_id` when the
// collection had none.
Result<void> note_added_items(Connection& connection, std::int64_t collection_id, std::int64_t added,
                              std::int64_t cover_image_id, std::string_view updated_at);
Result<void> set_item_count(Connection& connection, std::int64_t collection_id, std::int64_t count,
                            std::string_view updated_at);

}  // namespace mirrowdale::db
