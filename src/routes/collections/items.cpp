// The items of a collection: POST and DELETE /api/collections/{collection_id}/items and PATCH
// /api/collections/{collection_id}/items/reorder.
//
// A body may name the directory (and library) its images come from; the items then remember
// where each image lives, since image ids are counted per directory database. Without a
// directory an image is named by its id alone, as older clients do, and such an item is found by
// search when it is shown. The id list may also come alone, as the one element of an array, and is
// then read as bare ids. Each request is one transaction: it is applied whole or not at all.
// No image is looked up: any id is accepted, as long as a named directory has a database.

#include "db/collections.hpp"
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

// The array form that holds the id list alone: its ids are bare ids, found as the object form
// without a directory finds them.
const util::Record kCollectionIdsOnlyBody{
    "CollectionItemsBody", {{"image_ids", util::FieldKind::Array, util::Presence::Required, util::FieldKind::Integer}}};

// The body in either form; an array of one element is the id list alone.
std::expected<json, http::Response> read_items_body(const http::Request& request) {
    auto bytes = server::body_bytes(request);
    if (bytes) {
        auto start = bytes->find_first_not_of(" \t\r\n");
        if (start != std::string_view::npos && (*bytes)[start] == '[') {
            auto alone = server::read_json_body(request, kCollectionIdsOnlyBody);
            if (alone) return alone;
        }
    }
    return server::read_json_body(request, kCollectionItemsBody);
}

struct ItemsRequest {
    std::int64_t collection_id;
    std::vector<std::int64_t> image_ids;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
};

// Where the listed images live: a directory of a library (by uuid), or nothing for bare ids.
// `hidden`: the client may not see that directory, so the request holds no item of it.
struct Origin {
    std::int64_t directory_id;
    std::string library_uuid;
    bool hidden = false;
};

// A directory hidden from the client is one that is not there: nothing of it is added (not
// found, as for a directory without a database), removed or reordered.
ApiResult<std::optional<Origin>> request_origin(const state::AppState& state, const ItemsRequest& request,
                                                bool must_exist) {
    if (!request.directory_id) return std::optional<Origin>{};
    TRY(library, state::find_library(state, request.library_id.value_or("primary")));
    TRY(visible, state::client_visible_directories(state, request.peer, *library));
    const bool hidden = !visible.admits(*request.directory_id);
    if (must_exist &&
        (hidden || !state::directory_db_exists(library->directory_dbs.directories_folder(), *request.directory_id)))
        return std::unexpected(ApiError::not_found("Directory not found"));
    return std::optional<Origin>{Origin{*request.directory_id, library->uuid, hidden}};
}

std::optional<db::ItemOrigin> item_origin(const std::optional<Origin>& origin) {
    if (!origin) return std::nullopt;
    return db::ItemOrigin{origin->directory_id, origin->library_uuid};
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

    TRY_DB(start, db::next_item_order(conn, request.collection_id));
    std::int64_t added = 0;
    for (std::size_t p = 0; p < request.image_ids.size(); ++p) {
        const std::int64_t image_id = request.image_ids[p];
        const auto from = item_origin(origins[p]);
        TRY_DB(member, db::holds_item(conn, request.collection_id, image_id, from));
        if (member) continue;
        TRY_DB_OK(db::insert_item(conn, request.collection_id, image_id, start + static_cast<std::int64_t>(p), from));
        ++added;
    }
    if (added == 0) return json{{"success", true}, {"added", 0}};

    const std::string now = util::now_rfc3339();
    TRY_DB_OK(db::note_added_items(conn, request.collection_id, added, request.image_ids.front(), now));
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}, {"added", added}};
}

ApiResult<json> remove_items_body(state::AppState state, ItemsRequest request) {
    TRY(origin, request_origin(state, request, false));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    const auto from = item_origin(origin);
    const bool hidden = origin && origin->hidden;
    if (!hidden)
        for (auto image_id : request.image_ids) TRY_DB_OK(db::delete_item(conn, request.collection_id, image_id, from));
    TRY_DB(remaining, db::count_items(conn, request.collection_id));
    const std::string now = util::now_rfc3339();
    TRY_DB_OK(db::set_item_count(conn, request.collection_id, remaining, now));
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

ApiResult<json> reorder_items_body(state::AppState state, ItemsRequest request) {
    TRY(origin, request_origin(state, request, false));
    TRY_WITH(connection, state->libraries->primary()->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    const auto from = item_origin(origin);
    const bool hidden = origin && origin->hidden;
    for (std::size_t p = 0; !hidden && p < request.image_ids.size(); ++p) {
        TRY_DB_OK(
            db::set_item_order(conn, request.collection_id, request.image_ids[p], from, static_cast<std::int64_t>(p)));
    }
    TRY_DB_OK(transaction.commit());
    return json{{"success", true}};
}

using Body = ApiResult<json> (*)(state::AppState, ItemsRequest);

asio::awaitable<http::Response> run_items_route(http::Request& request, state::AppState& state, Body body_fn) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto body = read_items_body(request);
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
