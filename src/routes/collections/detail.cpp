// GET /api/collections/{collection_id}: one collection with a page of its images, each resolved
// to the image it names in a directory the client may see (see item_images.hpp).

#include <algorithm>
#include <limits>

#include "routes/collections/handlers.hpp"
#include "routes/collections/item_images.hpp"
#include "routes/collections/rows.hpp"
#include "routes/prelude.hpp"
#include "server/query_fields.hpp"
#include "state/app_state.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::collections {

namespace {

// A request for more images per page is cut to this number, not refused.
constexpr std::int64_t kMaxPerPage = 200;

// Paging after `get_collection` has normalised it: `page` and `per_page` are at least 1 and
// `offset` is not negative, so the code that uses them does no checks of its own.
struct PageRequest {
    std::int64_t collection_id;
    std::int64_t page;
    std::int64_t per_page;
    std::int64_t offset;
};

// The collection's stored fields. `get_collection_body` adds the images and paging to this object
// and, for a restricted client, overwrites `item_count` and perhaps `cover_image_id`.
ApiResult<json> collection_row(db::Connection& conn, std::int64_t collection_id) {
    TRY_DB(row, db::find_collection(conn, collection_id));
    if (!row) return std::unexpected(ApiError::not_found("Collection not found"));
    return json{{"id", row->id},
                {"name", row->name},
                {"description", nullable_text(row->description)},
                {"cover_image_id", row->cover_image_id ? json(*row->cover_image_id) : json(nullptr)},
                {"item_count", row->item_count},
                {"created_at", nullable_text(row->created_at)},
                {"updated_at", nullable_text(row->updated_at)}};
}

ApiResult<json> get_collection_body(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                    PageRequest request) {
    const auto& primary = state->libraries->primary();
    TRY_WITH(connection, primary->pool.get(), pool_error);
    db::Connection& conn = connection.get();
    ClientDirectories directories(state, peer);
    // Asked before the collection is read: a failure here wins over not found.
    TRY_OK(directories.of(*primary));
    auto collection = collection_row(conn, request.collection_id);
    if (!collection) return collection;

    json answer = std::move(*collection);
    if (directories.sees_all()) {
        // The query does the paging here, so at most `per_page` items are read and resolved. Items
        // that do not resolve stay in the page as `{"id": n}`.
        TRY_DB(page, db::collection_items(conn, request.collection_id, request.per_page, request.offset));
        json images = json::array();
        for (const auto& item : page) images.push_back(resolve_item(state, directories, item));
        answer["images"] = std::move(images);
        // Judged from the length of the page alone, with no count query: a page shorter than
        // `per_page` is the last.
        answer["has_more"] = static_cast<std::int64_t>(page.size()) == request.per_page;
    } else {
        // Items of directories hidden from this client are not part of the collection it sees:
        // they are neither shown nor counted, and the pages run over the rest.
        TRY_DB(items, db::collection_items(conn, request.collection_id));
        auto entries = visible_entries(state, directories, items);
        const auto count = static_cast<std::int64_t>(entries.size());
        // Both ends are held to `count`, so the iterators below stay inside `entries`. With 120
        // entries and 50 per page, page 3 runs from 100 to 120 and page 4 from 120 to 120, which
        // is empty. As `first` is at most `count`, adding `per_page` cannot overflow even when
        // `offset` is the largest int64.
        const auto first = std::min(request.offset, count);
        const auto last = std::min(first + request.per_page, count);
        const auto cover = answer["cover_image_id"];
        // The stored cover may be an image this client does not see. It is looked for among all
        // visible entries, not just those of this page, so the cover does not change from page to
        // page.
        if (!cover.is_null() &&
            std::none_of(entries.begin(), entries.end(), [&](const json& e) { return e["id"] == cover; }))
            answer["cover_image_id"] = nullptr;
        answer["item_count"] = count;
        answer["images"] = json(std::vector<json>(entries.begin() + first, entries.begin() + last));
        answer["has_more"] = last < count;
    }
    answer["page"] = request.page;
    answer["per_page"] = request.per_page;
    return answer;
}

}  // namespace

// A bad path id or query value ends the request with its own response before any database work
// starts.
asio::awaitable<http::Response> get_collection(http::Request& request, state::AppState& state) {
    auto id = server::path_int(request, "collection_id");
    if (!id) co_return std::move(id.error());
    auto fields = server::QueryFields::read(request, {"page", "per_page"});
    if (!fields) co_return std::move(fields.error());
    auto page = fields->integer("page");
    if (!page) co_return std::move(page.error());
    auto per_page = fields->integer("per_page");
    if (!per_page) co_return std::move(per_page.error());
    // Left out, the values are 1 and 50; out of range, they are pulled in: page 0 becomes 1 and
    // 500 per page becomes 200. This has to come before the offset, which divides by `per_page`.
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
