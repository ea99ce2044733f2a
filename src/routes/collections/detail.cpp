// GET /api/collections/{collection_id}: one collection with a page of its images, each resolved
// to the image it names in a directory the client may see (see item_images.hpp).

#include <algorithm>
#include <limits>

#include "routes/collections/handlers.hpp"
#include "routes/collections/item_images.hpp"
#include "routes/collections/rows.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "server/query_fields.hpp"
#include "state/app_state.hpp"
#include "util/joined_result.hpp"

namespace mirrowdale::routes::collections {

namespace {

using util::ApiError;
using util::ApiResult;
using util::db_error;
using util::joined_result;
using util::json;
using util::pool_error;

constexpr std::int64_t kMaxPerPage = 200;

struct PageRequest {
    std::int64_t collection_id;
    std::int64_t page;
    std::int64_t per_page;
    std::int64_t offset;
};

ApiResult<json> collection_row(db::Connection& conn, std::int64_t collection_id) {
    const auto not_found = std::unexpected(ApiError::not_found("Collection not found"));
    auto statement = conn.prepare(
        "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at FROM collections WHERE id = ?1");
    if (!statement || !statement->bind(1, collection_id)) return not_found;
    auto row = statement->step();
    if (!row || !*row || statement->column_is_null(1) || statement->column_is_null(4)) return not_found;
    const db::Statement& r = *statement;
    return json{{"id", r.column_int64(0)},
                {"name", r.column_string(1)},
                {"description", nullable_text(r, 2)},
                {"cover_image_id", r.column_is_null(3) ? json(nullptr) : json(r.column_int64(3))},
                {"item_count", r.column_int64(4)},
                {"created_at", nullable_text(r, 5)},
                {"updated_at", nullable_text(r, 6)}};
}

ApiResult<json> get_collection_body(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                    PageRequest request) {
    const auto& primary = state->libraries->primary();
    auto connection = primary->pool.get();
    if (!connection) return std::unexpected(pool_error(connection.error()));
    db::Connection& conn = connection->get();
    ClientDirectories directories(state, peer);
    // Asked before the collection is read: a failure here wins over not found.
    if (auto visible = directories.of(*primary); !visible) return std::unexpected(std::move(visible.error()));
    auto collection = collection_row(conn, request.collection_id);
    if (!collection) return collection;

    auto items = conn.prepare(
        "SELECT image_id, directory_id, library_id FROM collection_items WHERE collection_id = ?1 "
        "ORDER BY sort_order, id LIMIT ?2 OFFSET ?3");
    if (!items) return std::unexpected(db_error(items.error()));
    db::Result<void> bound = items->bind(1, request.collection_id);
    if (bound) bound = items->bind(2, request.per_page);
    if (bound) bound = items->bind(3, request.offset);
    if (!bound) return std::unexpected(db_error(bound.error()));
    std::vector<ItemLocator> page;
    while (true) {
        auto row = items->step();
        if (!row || !*row) break;
        if (items->column_is_null(0)) continue;
        ItemLocator item{items->column_int64(0), std::nullopt, std::nullopt};
        if (!items->column_is_null(1)) item.directory_id = items->column_int64(1);
        if (!items->column_is_null(2)) item.library_id = items->column_string(2);
        page.push_back(std::move(item));
    }
    *items = db::Statement();

    json images = json::array();
    for (const auto& item : page) images.push_back(resolve_item(state, directories, item));
    json answer = std::move(*collection);
    answer["images"] = std::move(images);
    answer["page"] = request.page;
    answer["per_page"] = request.per_page;
    answer["has_more"] = static_cast<std::int64_t>(page.size()) == request.per_page;
    return answer;
}

}  // namespace

asio::awaitable<http::Response> get_collection(http::Request& request, state::AppState& state) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto fields = server::QueryFields::read(request, {"page", "per_page"});
    if (!fields) co_return std::move(fields.error());
    auto page = fields->integer("page");
    if (!page) co_return std::move(page.error());
    auto per_page = fields->integer("per_page");
    if (!per_page) co_return std::move(per_page.error());
    PageRequest paging{*id, std::max<std::int64_t>(page->value_or(1), 1),
                       std::clamp<std::int64_t>(per_page->value_or(50), 1, kMaxPerPage), 0};
    // A page too far to count to is past the last item.
    paging.offset = paging.page - 1 > std::numeric_limits<std::int64_t>::max() / paging.per_page
                        ? std::numeric_limits<std::int64_t>::max()
                        : (paging.page - 1) * paging.per_page;
    auto work = [state, peer = request.peer, paging]() { return get_collection_body(state, peer, paging); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace mirrowdale::routes::collections
