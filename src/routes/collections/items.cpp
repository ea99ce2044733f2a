// The items of a collection: POST and DELETE /api/collections/{collection_id}/items and PATCH
// /api/collections/{collection_id}/items/reorder.
//
// A body may name the directory (and library) its images come from; the items then remember
// where each image lives, since image ids are counted per directory database. Without a
// directory an image is named by its id alone, as older clients do, and such an item is found by
// search when it is shown. Each request is one transaction: it is applied whole or not at all.
// No image is looked up: any id is accepted, as long as a named directory has a database.

#include "db/transaction.hpp"
#include "routes/collections/handlers.hpp"
#include "routes/collections/item_images.hpp"
#include "routes/prelude.hpp"
#include "state/lookups.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::collections {

namespace {

const util::Record kCollectionItemsBody{
    "CollectionItemsBody",
    {{"image_ids", util::FieldKind::Array, util::Presence::Required, util::FieldKind::Integer},
     {"directory_id", util::FieldKind::Integer, util::Presence::Optional},
     {"library_id", util::FieldKind::String, util::Presence::Optional}}};

struct ItemsRequest {
    std::int64_t collection_id;
    std::vector<std::int64_t> image_ids;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
};

// Where the listed images live: a directory of a library (by uuid), or nothing for bare ids.
struct Origin {
    std::int64_t directory_id;
    std::string library_uuid;
};

ApiResult<std::optional<Origin>> request_origin(const state::AppState& state, const ItemsRequest& request,
                                                bool must_exist) {
    if (!request.directory_id) return std::optional<Origin>{};
    TRY(library, state::find_library(state, request.library_id.value_or("primary")));
    if (must_exist && !state::directory_db_exists(library->directory_dbs.directories_folder(), *request.directory_id))
        return std::unexpected(ApiError::not_found("Directory not found"));
    return std::optional<Origin>{Origin{*request.directory_id, library->uuid}};
}

// The condition that picks the listed image's items, its parameters numbered from `first`: with
// an origin, the item from there and any kept from before (which could be it); without one,
// every item of that id.
std::string matching(const std::optional<Origin>& origin, int first = 1) {
    std::string where = fmt::format("collection_id = ?{} AND image_id = ?{}", first, first + 1);
    if (origin)
        where += fmt::format(" AND (directory_id IS NULL OR (directory_id = ?{} AND library_id = ?{}))", first + 2,
                             first + 3);
    return where;
}

// Binds the parameters of `matching`.
db::Result<void> bind_item(db::Statement& statement, std::int64_t collection_id, std::int64_t image_id,
                           const std::optional<Origin>& origin, int first = 1) {
    auto bound = statement.bind(first, collection_id);
    if (bound) bound = statement.bind(first + 1, image_id);
    if (bound && origin) bound = statement.bind(first + 2, origin->directory_id);
    if (bound && origin) bound = statement.bind(first + 3, std::string_view(origin->library_uuid));
    return bound;
}

std::int64_t starting_order(db::Connection& conn, std::int64_t collection_id) {
    auto top = db::query_one(
        conn, "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1",
        [](db::Statement& s) { return s.column_int64(0); }, collection_id);
    if (!top || !*top) return 1;
    return **top + 1;
}

bool already_member(db::Connection& conn, std::int64_t collection_id, std::int64_t image_id,
                    const std::optional<Origin>& origin) {
    auto statement = conn.prepare(fmt::format("SELECT COUNT(*) FROM collection_items WHERE {}", matching(origin)));
    if (!statement || !bind_item(*statement, collection_id, image_id, origin)) return false;
    auto row = statement->step();
    return row && *row && statement->column_int64(0) > 0;
}

// Ids given without their directory are stored with the one directory the client sees them in; an
// id that two of them hold could be either image, and the request is refused before anything is
// added.
ApiResult<std::vector<std::optional<Origin>>> bare_origins(const state::AppState& state, const ItemsRequest& request) {
    std::vector<std::optional<Origin>> origins;
    ClientDirectories directories(state, request.peer);
    for (auto image_id : request.image_ids) {
        auto holding = directories_holding(state, directories, image_id);
        if (holding.size() > 1)
            return std::unexpected(ApiError::bad_request(
                fmt::format("Image {} is in more than one directory: name its directory_id", image_id)));
        if (holding.empty())
            origins.emplace_back();
        else
            origins.emplace_back(Origin{holding.front(), state->libraries->primary()->uuid});
    }
    return origins;
}

ApiResult<json> add_items_body(state::AppState state, ItemsRequest request) {
    TRY(origin, request_origin(state, request, true));
    std::vector<std::optional<Origin>> origins(request.image_ids.size(), origin);
    if (!origin) {
        TRY(found, bare_origins(state, request));
        origins = std::move(found);
    }
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));

    const std::int64_t start = starting_order(conn, request.collection_id);
    std::int64_t added = 0;
    for (std::size_t p = 0; p < request.image_ids.size(); ++p) {
        const std::int64_t image_id = request.image_ids[p];
        const auto& from = origins[p];
        if (already_member(conn, request.collection_id, image_id, from)) continue;
        const auto directory_id = from ? std::optional(from->directory_id) : std::nullopt;
        const auto library_uuid = from ? std::optional<std::string_view>(from->library_uuid) : std::nullopt;
        TRY_DB_OK(db::execute_bound(db::kept, conn,
                                    "INSERT INTO collection_items (collection_id, image_id, sort_order, directory_id, "
                                    "library_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                                    request.collection_id, image_id, start + static_cast<std::int64_t>(p), directory_id,
                                    library_uuid));
        ++added;
    }
    if (added == 0) return json{{"success", true}, {"added", 0}};

    const std::string now = util::now_rfc3339();
    TRY_DB_OK(db::execute_bound(conn,
                                "UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3",
                                added, std::string_view(now), request.collection_id));
    TRY_DB_OK(db::execute_bound(conn,
                                "UPDATE collections SET cover_image_id = ?1 WHERE id = ?2 AND cover_image_id IS NULL",
                                request.image_ids.front(), request.collection_id));
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}, {"added", added}};
}

ApiResult<json> remove_items_body(state::AppState state, ItemsRequest request) {
    TRY(origin, request_origin(state, request, false));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    for (auto image_id : request.image_ids) {
        TRY_DB(statement, conn.prepare(fmt::format("DELETE FROM collection_items WHERE {}", matching(origin))));
        auto done = bind_item(statement, request.collection_id, image_id, origin);
        if (done) done = statement.run();
        if (!done) return std::unexpected(db_error(done.error()));
    }
    TRY_DB(count, db::query_one(
                      conn, "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1",
                      [](db::Statement& s) { return s.column_int64(0); }, request.collection_id));
    const std::int64_t remaining = count.value_or(0);
    const std::string now = util::now_rfc3339();
    TRY_DB_OK(db::execute_bound(conn, "UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3",
                                remaining, std::string_view(now), request.collection_id));
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

ApiResult<json> reorder_items_body(state::AppState state, ItemsRequest request) {
    TRY(origin, request_origin(state, request, false));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    for (std::size_t p = 0; p < request.image_ids.size(); ++p) {
        auto statement =
            conn.prepare(fmt::format("UPDATE collection_items SET sort_order = ?1 WHERE {}", matching(origin, 2)));
        if (!statement) return std::unexpected(db_error(statement.error()));
        auto done = statement->bind(1, static_cast<std::int64_t>(p));
        if (done) done = bind_item(*statement, request.collection_id, request.image_ids[p], origin, 2);
        if (done) done = statement->run();
        if (!done) return std::unexpected(db_error(done.error()));
    }
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

using Body = ApiResult<json> (*)(state::AppState, ItemsRequest);

asio::awaitable<http::Response> run_items_route(http::Request& request, state::AppState& state, Body body_fn) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto body = server::read_json_body(request, kCollectionItemsBody);
    if (!body) co_return std::move(body.error());
    ItemsRequest items{*id, (*body)["image_ids"].get<std::vector<std::int64_t>>(), std::nullopt, std::nullopt,
                       request.peer};
    if (body->contains("directory_id")) items.directory_id = (*body)["directory_id"].get<std::int64_t>();
    if (body->contains("library_id")) items.library_id = (*body)["library_id"].get<std::string>();
    auto work = [state, items = std::move(items), body_fn]() mutable { return body_fn(state, std::move(items)); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

asio::awaitable<http::Response> add_collection_items(http::Request& request, state::AppState& state) {
    co_return co_await run_items_route(request, state, add_items_body);
}

asio::awaitable<http::Response> remove_collection_items(http::Request& request, state::AppState& state) {
    co_return co_await run_items_route(request, state, remove_items_body);
}

asio::awaitable<http::Response> reorder_collection_items(http::Request& request, state::AppState& state) {
    co_return co_await run_items_route(request, state, reorder_items_body);
}

}  // namespace mirrowdale::routes::collections
