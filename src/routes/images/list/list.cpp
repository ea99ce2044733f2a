/*
 * Answers the image list and folder view requests in two stages. A handler first parses and clamps
 * the query on the coroutine, then passes a closure to util::blocking, where the database work is
 * done, and joined_response turns the outcome into the reply. For the image list that work is
 * collect_image_page, which settles the libraries in scope and packs them with the filter, the
 * page and a visibility callback into one SearchRequest. The folder view goes to collect_folders
 * instead.
 */
#include "routes/images/list/list.hpp"

// The handlers only read the query and write the answer: the search itself, with its
// connections, lives in services/image_search.

#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "server/joined_response.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

using nlohmann::json;
using state::AppState;

// The two facts that decide what a client may see, taken together once per search so that each
// library is judged by the same pair.
struct Zone {
    server::ClientZone zone;
    bool family_locked;
};

Zone zone_of(const AppState& state, const asio::ip::address& peer) {
    return {server::classify_client_zone(peer), state->family_mode_locked.load()};
}

// "primary" is a reserved alias, tested before the registry is asked, so a library registered
// under that very id could not be reached by it. An id the registry does not know becomes a
// not-found error.
ApiResult<db::LibraryRef> named_library(const db::LibraryRegistry& registry, const std::string& id) {
    if (id == "primary") return registry.primary();
    if (auto library = registry.get_library(id)) return library;
    return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found or not mounted", id)));
}

// No id means every open library. An id gives a list of exactly one, or the error from
// named_library.
ApiResult<std::vector<db::LibraryRef>> libraries_in_scope(const AppState& state, const std::optional<std::string>& id) {
    if (!state->libraries) return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    if (!id) return state->libraries->all_libraries();
    TRY(library, named_library(*state->libraries, *id));
    return std::vector<db::LibraryRef>{library};
}

// How the search finds the directories a client in `zone` may see in each library.
image_search::VisibilityQuery visibility_of(const Zone& zone) {
    // The zone is captured by value because the callback is run later by the search, after the
    // reference passed to visibility_of may have ended.
    return [zone](db::Connection& c) -> ApiResult<image_search::Visibility> {
        TRY_WITH(v, state::query_visible_directories(c, zone.zone, zone.family_locked), ApiError::internal);
        return image_search::Visibility{v.unrestricted, std::move(v.ids)};
    };
}

asio::ip::address peer_of(const http::Request& req) {
    return req.peer ? req.peer->address() : asio::ip::address(asio::ip::address_v4::any());
}

asio::awaitable<http::Response> list_images(http::Request& req, AppState& state) {
    auto query = parse_image_list_query(req.raw_query);
    if (!query) co_return server::plain_refusal(400, fmt::format("Failed to deserialize query string: {}", query.error()));
    // The two flags contradict each other, so the request is refused before any blocking work is
    // queued.
    if (query->favorites_only.value_or(false) && query->exclude_favorites.value_or(false))
        co_return server::api_error_response(ApiError::bad_request(std::string(kBothFavouriteFlags)));
    const ImageListFilter filter = make_image_list_filter(*query);
    const Page asked = image_list_page(*query);
    // asked holds only an offset and a limit, so the page number for the reply is clamped
    // separately. A request for page 0 is answered, and reported, as page 1.
    const std::int64_t page = clamp_page(query->page);
    const std::int64_t per_page = asked.limit;
    // Everything the closure needs is copied into it, and peer_of runs here on the coroutine, so
    // the blocking work does not touch the request.
    auto work = [state, peer = peer_of(req), directory_id = query->directory_id, library_id = query->library_id, filter,
                 asked]() -> ApiResult<json> {
        TRY(result, collect_image_page(state, peer, directory_id, library_id, filter, asked));
        json body = json::object();
        body["images"] = std::move(result.items);
        body["total"] = result.total;
        // Only when a directory could not be read: every other answer keeps its shape.
        if (!result.unavailable.empty()) {
            json missing = json::array();
            for (const auto& u : result.unavailable)
                missing.push_back(
                    {{"directory_id", u.directory_id}, {"library_id", u.library_id}, {"status", u.status}});
            body["unavailable_directories"] = std::move(missing);
        }
        return body;
    };
    auto joined = co_await util::blocking(std::move(work));
    // There are two layers to check: whether the job itself finished, and whether the search
    // succeeded. Paging fields are added only when both hold; a failure reaches joined_response
    // unchanged.
    if (joined && *joined) {
        auto& body = **joined;
        const std::int64_t total = body["total"].get<std::int64_t>();
        body["page"] = page;
        body["per_page"] = per_page;
        // Division rounded up without adding to total first, which could overflow. 101 images at
        // 50 per page give 2 + 1 = 3 pages, 100 give 2, and none give 0. The clamp keeps per_page
        // at 1 or more, so the divisor is never zero.
        body["total_pages"] = total / per_page + (total % per_page != 0 ? 1 : 0);
    }
    co_return server::joined_response(std::move(joined));
}

asio::awaitable<http::Response> list_folders(http::Request& req, AppState& state) {
    auto query = parse_folder_view_query(req.raw_query);
    if (!query) co_return server::plain_refusal(400, fmt::format("Failed to deserialize query string: {}", query.error()));
    const std::int64_t page = clamp_page(query->page);
    const std::int64_t per_page = clamp_per_page(query->per_page, kFolderViewMaxPerPage);
    // page and per_page are already clamped when captured; collect_folders uses them as given and
    // does not check them again.
    auto work = [state, peer = peer_of(req), q = *query, page, per_page]() -> ApiResult<json> {
        TRY(result, collect_folders(state, peer, q, page, per_page));
        json body = json::object();
        body["folders"] = std::move(result.folders);
        body["total"] = result.total;
        body["page"] = page;
        body["per_page"] = per_page;
        return body;
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace

ApiResult<ImagePage> collect_image_page(const AppState& state, const asio::ip::address& peer,
                                        std::optional<std::int64_t> directory_id,
                                        const std::optional<std::string>& library_id, const ImageListFilter& filter,
                                        const Page& page) {
    if (!state->libraries) return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    image_search::SearchRequest request;
    if (directory_id) {
        // One directory: of the library named, else of the primary library.
        TRY(library, library_id ? named_library(*state->libraries, *library_id) : state->libraries->primary());
        request.libraries = {library};
    } else {
        TRY(libraries, libraries_in_scope(state, library_id));
        request.libraries = std::move(libraries);
    }
    request.primary = state->libraries->primary();
    // A one-library list looks the same whether the client named the library or the primary was
    // assumed, so the search is told which it was.
    request.library_named = library_id.has_value();
    request.directory_id = directory_id;
    request.filter = filter;
    request.page = page;
    // Passed as a function, not a finished list, because visibility is queried per library on a
    // connection to that library.
    request.visible = visibility_of(zone_of(state, peer));
    return image_search::search_images(request);
}

void register_image_list_routes(server::Router& router) {
    router.get("/api/images", list_images);
    router.get("/api/images/folders", list_folders);
}

}  // namespace mirrowdale::routes::images
