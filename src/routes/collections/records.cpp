// The collection set and whole collections: GET and POST /api/collections, PATCH and DELETE
// /api/collections/{collection_id}. Collections live in the primary library's `library.db` only.

#include <algorithm>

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

const util::Record kCollectionCreate{"CollectionCreate",
                                     {{"name", util::FieldKind::String},
                                      {"description", util::FieldKind::String, util::Presence::Optional}}};

const util::Record kCollectionUpdate{"CollectionUpdate",
                                     {{"name", util::FieldKind::String, util::Presence::Optional},
                                      {"description", util::FieldKind::String, util::Presence::Optional},
                                      {"cover_image_id", util::FieldKind::Integer, util::Presence::Optional}}};

// The item that holds the cover image: the first by order, so its directory gives the address.
std::optional<ItemLocator> cover_item(db::Connection& conn, std::int64_t collection_id, std::int64_t image_id) {
    auto statement = conn.cached(
        "SELECT directory_id, library_id FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 "
        "ORDER BY sort_order, id LIMIT 1");
    if (!statement) return std::nullopt;
    db::Statement& s = **statement;
    std::optional<ItemLocator> item;
    if (s.bind(1, collection_id) && s.bind(2, image_id)) {
        auto row = s.step();
        if (row && *row) {
            item = ItemLocator{image_id, std::nullopt, std::nullopt};
            if (!s.column_is_null(0)) item->directory_id = s.column_int64(0);
            if (!s.column_is_null(1)) item->library_id = s.column_string(1);
        }
    }
    s.reset();
    return item;
}

ApiResult<json> list_collections_body(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    ClientDirectories directories(state, peer);
    TRY_OK(directories.of(*state->libraries->primary()));
    const bool sees_all = directories.sees_all();
    TRY_DB(rows, conn.prepare("SELECT id, name, description, cover_image_id, item_count, created_at, updated_at "
                              "FROM collections ORDER BY COALESCE(updated_at, created_at) DESC"));
    json collections = json::array();
    while (true) {
        TRY_DB(row, rows.step());
        if (!row) break;
        if (rows.column_is_null(0) || rows.column_is_null(1) || rows.column_is_null(4)) continue;
        const std::int64_t id = rows.column_int64(0);
        json cover = nullptr;
        json cover_url = nullptr;
        std::int64_t item_count = rows.column_int64(4);
        // A client from whom directories may be hidden is told of the items it may see only, and
        // of a cover only when that is one of them.
        bool cover_visible = sees_all;
        if (!sees_all) {
            TRY(items, collection_items(conn, id));
            const auto entries = visible_entries(state, directories, items);
            item_count = static_cast<std::int64_t>(entries.size());
            cover_visible = !rows.column_is_null(3) && std::any_of(entries.begin(), entries.end(), [&](const json& e) {
                return e["id"] == rows.column_int64(3);
            });
        }
        if (!rows.column_is_null(3) && cover_visible) {
            const std::int64_t cover_id = rows.column_int64(3);
            cover = cover_id;
            auto item = cover_item(conn, id, cover_id).value_or(ItemLocator{cover_id, std::nullopt, std::nullopt});
            cover_url = cover_thumbnail_url(state, item);
        }
        collections.push_back(json{{"id", id},
                                   {"name", rows.column_string(1)},
                                   {"description", nullable_text(rows, 2)},
                                   {"cover_image_id", std::move(cover)},
                                   {"cover_thumbnail_url", std::move(cover_url)},
                                   {"item_count", item_count},
                                   {"created_at", nullable_text(rows, 5)},
                                   {"updated_at", nullable_text(rows, 6)}});
    }
    return json{{"collections", std::move(collections)}};
}

// Names and descriptions are shown in lists and menus: a sane length, counted in characters.
constexpr std::size_t kNameLimit = 255;
constexpr std::size_t kDescriptionLimit = 10'000;

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

ApiResult<void> check_lengths(const json& body) {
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

ApiResult<json> create_collection_body(state::AppState state, json body) {
    TRY_OK(check_lengths(body));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    const std::string name = body["name"];
    json description = body.contains("description") ? body["description"] : json(nullptr);
    TRY_DB(insert,
           conn.prepare("INSERT INTO collections (name, description, item_count, created_at) VALUES (?1, ?2, 0, ?3)"));
    db::Result<void> bound = insert.bind(1, std::string_view(name));
    if (bound) bound = description.is_null() ? insert.bind_null(2) : insert.bind(2, description.get<std::string>());
    const std::string now = util::now_rfc3339();
    if (bound) bound = insert.bind(3, std::string_view(now));
    if (!bound) return std::unexpected(db_error(bound.error()));
    TRY_DB_OK(insert.run());
    return json{{"id", conn.last_insert_rowid()}, {"name", name}, {"description", std::move(description)}, {"item_count", 0}};
}

ApiResult<json> update_collection_body(state::AppState state, std::int64_t collection_id, json body) {
    TRY_OK(check_lengths(body));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    const std::string now = util::now_rfc3339();
    std::string assignments = "updated_at = ?1";
    int next = 2;
    for (const char* column : {"name", "description", "cover_image_id"})
        if (body.contains(column)) assignments += fmt::format(", {} = ?{}", column, next++);
    TRY_DB(statement,
           connection.get().prepare(fmt::format("UPDATE collections SET {} WHERE id = ?{}", assignments, next)));
    db::Result<void> bound = statement.bind(1, std::string_view(now));
    int index = 2;
    for (const char* column : {"name", "description"})
        if (bound && body.contains(column)) bound = statement.bind(index++, body[column].get<std::string>());
    if (bound && body.contains("cover_image_id"))
        bound = statement.bind(index++, body["cover_image_id"].get<std::int64_t>());
    if (bound) bound = statement.bind(index, collection_id);
    if (!bound) return std::unexpected(db_error(bound.error()));
    TRY_DB_OK(statement.run());
    return json{{"success", true}};
}

// Items and row go together: a failure part-way leaves the collection as it was.
ApiResult<json> delete_collection_body(state::AppState state, std::int64_t collection_id) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    TRY_DB_OK(db::execute_bound(conn, "DELETE FROM collection_items WHERE collection_id = ?1", collection_id));
    TRY_DB_OK(db::execute_bound(conn, "DELETE FROM collections WHERE id = ?1", collection_id));
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

}  // namespace

asio::awaitable<http::Response> list_collections(http::Request& request, state::AppState& state) {
    auto work = [state, peer = request.peer]() { return list_collections_body(state, peer); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> create_collection(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kCollectionCreate);
    if (!body) co_return std::move(body.error());
    auto work = [state, body = std::move(*body)]() mutable { return create_collection_body(state, std::move(body)); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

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
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace mirrowdale::routes::collections
