// The collection set and whole collections: GET and POST /api/collections, PATCH and DELETE
// /api/collections/{collection_id}. Collections live in the primary library's `library.db` only.

#include <algorithm>

#include "db/collections.hpp"
#include "db/transaction.hpp"
#include "routes/collections/handlers.hpp"
#include "routes/collections/item_images.hpp"
#include "routes/collections/rows.hpp"
#include "routes/prelude.hpp"
#include "state/app_state.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::collections {

namespace {

// `create_collection_body` reads `name` without testing for it, so it relies on this record to
// turn away a body that has none.
const util::Record kCollectionCreate{"CollectionCreate",
                                     {{"name", util::FieldKind::String},
                                      {"description", util::FieldKind::String, util::Presence::Optional}}};

// Each field may be left out, and `update_collection_body` passes on only those that were sent.
const util::Record kCollectionUpdate{"CollectionUpdate",
                                     {{"name", util::FieldKind::String, util::Presence::Optional},
                                      {"description", util::FieldKind::String, util::Presence::Optional},
                                      {"cover_image_id", util::FieldKind::Integer, util::Presence::Optional}}};

// The item that holds the cover image: the first by order, so its directory gives the address.
ApiResult<ItemLocator> cover_item(db::Connection& conn, std::int64_t collection_id, std::int64_t image_id) {
    TRY_DB(item, db::first_item_of_image(conn, collection_id, image_id));
    // When no item of the collection holds the image, a locator with the id alone stands in, and
    // `cover_thumbnail_url` then searches the primary library for its directory.
    return item.value_or(ItemLocator{image_id, std::nullopt, std::nullopt});
}

// A client that sees everything gets the stored counts without its items being read. For others
// the items of each collection are loaded and resolved, so the work grows with the number of items
// in all collections together.
ApiResult<json> list_collections_body(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    // One object serves the whole list, so visibility is worked out once per library and not once
    // per collection.
    ClientDirectories directories(state, peer);
    // Asked up front so that a failure ends the request. Met later, inside `visible_entries`, the
    // same failure would only turn items into stubs, and the collections would look empty instead
    // of unreadable.
    TRY_OK(directories.of(*state->libraries->primary()));
    const bool sees_all = directories.sees_all();
    TRY_DB(rows, db::list_collections(conn));
    json collections = json::array();
    for (const auto& row : rows) {
        json cover = nullptr;
        json cover_url = nullptr;
        std::int64_t item_count = row.item_count;
        // A client from whom directories may be hidden is told of the items it may see only, and
        // of a cover only when that is one of them.
        bool cover_visible = sees_all;
        if (!sees_all) {
            TRY_DB(items, db::collection_items(conn, row.id));
            const auto entries = visible_entries(state, directories, items);
            item_count = static_cast<std::int64_t>(entries.size());
            // With no cover stored this is false before any entry is looked at. Otherwise a
            // visible entry with the cover's id is enough, whichever directory it comes from.
            cover_visible = row.cover_image_id && std::any_of(entries.begin(), entries.end(), [&](const json& e) {
                                return e["id"] == *row.cover_image_id;
                            });
        }
        // The cover's id and address are filled in together or both stay null, so the answer does
        // not carry one without the other.
        if (row.cover_image_id && cover_visible) {
            cover = *row.cover_image_id;
            // An error here, as with the item query above, ends the whole request: the list is
            // given complete or not at all.
            TRY(item, cover_item(conn, row.id, *row.cover_image_id));
            cover_url = cover_thumbnail_url(state, item);
        }
        collections.push_back(json{{"id", row.id},
                                   {"name", row.name},
                                   {"description", nullable_text(row.description)},
                                   {"cover_image_id", std::move(cover)},
                                   {"cover_thumbnail_url", std::move(cover_url)},
                                   {"item_count", item_count},
                                   {"created_at", nullable_text(row.created_at)},
                                   {"updated_at", nullable_text(row.updated_at)}});
    }
    return json{{"collections", std::move(collections)}};
}

// Names and descriptions are shown in lists and menus: a sane length, counted in characters.
constexpr std::size_t kNameLimit = 255;
constexpr std::size_t kDescriptionLimit = 10'000;

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The letter é
// is the bytes C3 A9: C3 masked with C0 is C0 and counts, A9 masked is 80 and does not, which
// makes 1. An accent sent as its own code point adds one more.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Shared by create and update, which both call it before taking a connection from the pool, so an
// overlong text costs no database work.
ApiResult<void> check_lengths(const json& body) {
    // A field that is absent or not a string passes, since there is no text to measure. The limit
    // itself is allowed: a name of 255 characters passes and one of 256 is refused.
    const auto too_long = [&](const char* field, std::size_t limit) {
        return body.contains(field) && body[field].is_string() &&
               characters(body[field].get_ref<const std::string&>()) > limit;
    };
    if (too_long("name", kNameLimit))
        return std::unexpected(util::ApiError::bad_request(
            fmt::format("Collection name is too long (at most {} characters)", kNameLimit)));
    if (too_long("description", kDescriptionLimit))
        return std::unexpected(util::ApiError::bad_request(
            fmt::format("Collection description is too long (at most {} characters)", kDescriptionLimit)));
    return {};
}

// The answer is put together from the values sent and the new id, without reading the row back. A
// new collection has no items, hence the fixed count of 0.
ApiResult<json> create_collection_body(state::AppState state, json body) {
    TRY_OK(check_lengths(body));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    const std::string name = body["name"];
    json description = body.contains("description") ? body["description"] : json(nullptr);
    const std::string now = util::now_rfc3339();
    // `described` is a view into the string held by `description`, so that object must stay
    // unmoved and unchanged until the insert is done; it is moved into the answer only afterwards.
    // A null description is passed on as no value, not as an empty text.
    const auto described = description.is_null()
                               ? std::nullopt
                               : std::optional<std::string_view>(description.get_ref<const std::string&>());
    TRY_DB(id, db::insert_collection(conn, name, described, now));
    return json{{"id", id}, {"name", name}, {"description", std::move(description)}, {"item_count", 0}};
}

ApiResult<json> update_collection_body(state::AppState state, std::int64_t collection_id, json body) {
    TRY_OK(check_lengths(body));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    const std::string now = util::now_rfc3339();
    // A field missing from the body keeps its default in `changes`, while `now` is handed over
    // whatever was sent.
    db::CollectionChanges changes;
    if (body.contains("name")) changes.name = body["name"].get<std::string>();
    if (body.contains("description")) changes.description = body["description"].get<std::string>();
    if (body.contains("cover_image_id")) changes.cover_image_id = body["cover_image_id"].get<std::int64_t>();
    TRY_DB_OK(db::update_collection(connection.get(), collection_id, now, changes));
    return json{{"success", true}};
}

// Items and row go together: a failure part-way leaves the collection as it was.
ApiResult<json> delete_collection_body(state::AppState state, std::int64_t collection_id) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    TRY_DB_OK(db::delete_collection(conn, collection_id));
    // Only this makes the deletion last: when the delete fails, the function has already returned
    // with the transaction uncommitted.
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

}  // namespace

asio::awaitable<http::Response> list_collections(http::Request& request, state::AppState& state) {
    // The peer goes along because the counts and covers in the list depend on who asks. The lambda
    // holds copies, so the blocking work does not reach into the request.
    auto work = [state, peer = request.peer]() { return list_collections_body(state, peer); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> create_collection(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kCollectionCreate);
    if (!body) co_return std::move(body.error());
    // `mutable` lets the captured body be moved on instead of copied, which also means the lambda
    // is good for one call only.
    auto work = [state, body = std::move(*body)]() mutable { return create_collection_body(state, std::move(body)); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

// The id is checked before the body, so a request with both wrong gets the answer about the id.
asio::awaitable<http::Response> update_collection(http::Request& request, state::AppState& state) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto body = server::read_json_body(request, kCollectionUpdate);
    if (!body) co_return std::move(body.error());
    auto work = [state, id = *id, body = std::move(*body)]() mutable {
        return update_collection_body(state, id, std::move(body));
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> delete_collection(http::Request& request, state::AppState& state) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto work = [state, id = *id]() { return delete_collection_body(state, id); };
    // An error that a step of the blocking work returned arrives here as the failed result and is
    // turned into the response in the same place as a success.
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace mirrowdale::routes::collections
