#include "routes/images/list/list.hpp"

#include <map>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/reset_on_exit.hpp"
#include "routes/images/list/list_items.hpp"
#include "routes/images/list/ordering.hpp"
#include "server/auth/client_zone.hpp"
#include "server/extract.hpp"
#include "server/joined_response.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::images {
using util::pool_error;

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using util::ApiError;
using util::ApiResult;
using state::AppState;

struct Zone {
    server::ClientZone zone;
    bool family_locked;
};

Zone zone_of(const AppState& state, const asio::ip::address& peer) {
    return {server::classify_client_zone(peer), state->family_mode_locked.load()};
}

ApiResult<db::LibraryRef> named_library(const db::LibraryRegistry& registry, const std::string& id) {
    if (id == "primary") return registry.primary();
    if (auto library = registry.get_library(id)) return library;
    return std::unexpected(ApiError::not_found(fmt::format("Library '{}' not found or not mounted", id)));
}

ApiResult<std::vector<db::LibraryRef>> libraries_in_scope(const AppState& state, const std::optional<std::string>& id) {
    if (!state->libraries) return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    if (!id) return state->libraries->all_libraries();
    auto library = named_library(*state->libraries, *id);
    if (!library) return std::unexpected(library.error());
    return std::vector<db::LibraryRef>{*library};
}

ApiResult<state::DirectoryVisibility> visible(db::Connection& c, const Zone& zone) {
    auto v = state::query_visible_directories(c, zone.zone, zone.family_locked);
    if (!v) return std::unexpected(ApiError::internal(v.error()));
    return std::move(*v);
}

struct DirectoryFlags {
    bool show_images = true;
    bool show_videos = true;
};

// Both flags true when the row cannot be read for any reason.  The kept statements are reset
// before they answer, so no read stays open on the library connection for the rest of its loan.
DirectoryFlags read_directory_flags(db::Connection& c, std::int64_t id) {
    auto s = c.cached("SELECT show_images, show_videos FROM watch_directories WHERE id = ?1");
    if (!s) return {};
    db::Statement& statement = **s;
    const db::ResetOnExit done(statement);
    if (!statement.bind(1, id)) return {};
    auto row = statement.step();
    if (!row || !*row) return {};
    auto flag = [&](int i) -> std::optional<bool> {
        if (sqlite3_column_type(statement.handle(), i) != SQLITE_INTEGER) return std::nullopt;
        return statement.column_int64(i) != 0;
    };
    auto images = flag(0), videos = flag(1);
    if (!images || !videos) return {};
    return {*images, *videos};
}

std::optional<std::string> read_directory_name(db::Connection& c, std::int64_t id) {
    auto s = c.cached("SELECT name FROM watch_directories WHERE id = ?1");
    if (!s) return std::nullopt;
    db::Statement& statement = **s;
    const db::ResetOnExit done(statement);
    if (!statement.bind(1, id)) return std::nullopt;
    auto row = statement.step();
    if (!row || !*row || sqlite3_column_type(statement.handle(), 0) != SQLITE_TEXT) return std::nullopt;
    return statement.column_string(0);
}

// The library-wide tables of the library in question.  A named directory without a database
// narrows the answer to that directory.
ApiResult<ImagePage> library_wide(db::Connection& c, const Zone& zone, const ImageListFilter& filter,
                                  std::optional<std::int64_t> only_directory) {
    auto vis = visible(c, zone);
    if (!vis) return std::unexpected(vis.error());
    if (only_directory) {
        std::unordered_set<std::int64_t> one;
        if (vis->admits(*only_directory)) one.insert(*only_directory);
        return query_library_images(c, filter, &one);
    }
    return query_library_images(c, filter, vis->unrestricted ? nullptr : &vis->ids);
}

ApiResult<ImagePage> single_directory(const AppState& state, const Zone& zone, std::int64_t directory_id,
                                      const std::optional<std::string>& library_id, const ImageListFilter& filter) {
    if (!state->libraries) return std::unexpected(ApiError::internal("Connection pool error: no library is open"));
    auto library = library_id ? named_library(*state->libraries, *library_id) : state->libraries->primary();
    if (!library) return std::unexpected(library.error());
    const auto& lib = **library;
    auto connection = lib.pool.get();
    if (!connection) return std::unexpected(pool_error(connection.error()));
    auto& c = connection->get();
    auto vis = visible(c, zone);
    if (!vis) return std::unexpected(vis.error());
    if (!vis->admits(directory_id)) return ImagePage{};
    if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), directory_id))
        return library_wide(c, zone, filter, directory_id);

    ImageListFilter f = filter;
    const auto flags = read_directory_flags(c, directory_id);
    f.show_images = flags.show_images;
    f.show_videos = flags.show_videos;
    const auto name = read_directory_name(c, directory_id);
    auto pool = db::get_directory_db(lib.directory_dbs, directory_id);
    if (!pool) return std::unexpected(ApiError::internal(pool.error()));
    return query_directory_images(*pool, directory_id, c, name, f, lib.uuid);
}

ApiResult<ImagePage> merged_directories(const AppState& state, const Zone& zone, const std::optional<std::string>& library_id,
                                        const ImageListFilter& filter, std::int64_t offset, std::int64_t per_page) {
    auto libraries = libraries_in_scope(state, library_id);
    if (!libraries) return std::unexpected(libraries.error());
    // One connection of each library.db, held to the end: the merge reads tag names on it.
    std::vector<db::PooledConnection> held;
    std::vector<MergeLibrary> merge_libraries;
    std::vector<MergeDirectory> directories;
    bool any_database = false;
    held.reserve(libraries->size());
    for (const auto& lib : *libraries) {
        auto connection = lib->pool.get();
        if (!connection) return std::unexpected(pool_error(connection.error()));
        held.push_back(std::move(*connection));
        auto& c = held.back().get();
        auto vis = visible(c, zone);
        if (!vis) return std::unexpected(vis.error());
        const auto ids = db::list_directory_db_ids(lib->directory_dbs.directories_folder());
        any_database = any_database || !ids.empty();

        auto tags = resolve_filter_tags(c, filter);
        const std::size_t index = merge_libraries.size();
        merge_libraries.push_back({lib->uuid, &c, tags ? std::move(*tags) : ResolvedTags{}});
        for (auto id : ids) {
            if (!vis->admits(id) || !state::directory_db_exists(lib->directory_dbs.directories_folder(), id)) continue;
            auto pool = db::get_directory_db(lib->directory_dbs, id);
            if (!pool) continue;
            if (!tags) {
                util::log::warn(kListLogTarget, "[Images] Error querying directory {}: {}", id, db_error(tags.error()).to_string());
                continue;
            }
            const auto flags = read_directory_flags(c, id);
            directories.push_back({index, id, std::move(*pool), read_directory_name(c, id), flags.show_images, flags.show_videos});
        }
    }
    if (!any_database) {
        // Images that still live in a library.db: the library named, else the primary.
        auto& c = library_id ? held.front().get() : [&]() -> db::Connection& {
            for (std::size_t i = 0; i < libraries->size(); ++i)
                if ((*libraries)[i] == state->libraries->primary()) return held[i].get();
            return held.front().get();
        }();
        return library_wide(c, zone, filter, std::nullopt);
    }
    return collect_merged_page(merge_libraries, directories, filter, offset, per_page);
}

asio::ip::address peer_of(const http::Request& req) {
    return req.peer ? req.peer->address() : asio::ip::address(asio::ip::address_v4::any());
}

asio::awaitable<http::Response> list_images(http::Request& req, AppState& state) {
    auto query = parse_image_list_query(req.raw_query);
    if (!query) co_return server::plain_refusal(400, fmt::format("Failed to deserialize query string: {}", query.error()));
    if (query->favorites_only.value_or(false) && query->exclude_favorites.value_or(false))
        co_return server::api_error_response(ApiError::bad_request(std::string(kBothFavouriteFlags)));
    const ImageListFilter filter = make_image_list_filter(*query);
    const std::int64_t page = clamp_page(query->page);
    const std::int64_t per_page = filter.limit;
    auto work = [state, peer = peer_of(req), directory_id = query->directory_id, library_id = query->library_id, filter,
                 per_page]() -> ApiResult<json> {
        auto result = collect_image_page(state, peer, directory_id, library_id, filter, filter.offset, per_page);
        if (!result) return std::unexpected(result.error());
        json body = json::object();
        body["images"] = std::move(result->items);
        body["total"] = result->total;
        return body;
    };
    auto joined = co_await util::blocking(std::move(work));
    if (joined && *joined) {
        auto& body = **joined;
        const std::int64_t total = body["total"].get<std::int64_t>();
        body["page"] = page;
        body["per_page"] = per_page;
        body["total_pages"] = total / per_page + (total % per_page != 0 ? 1 : 0);
    }
    co_return server::joined_response(std::move(joined));
}

asio::awaitable<http::Response> list_folders(http::Request& req, AppState& state) {
    auto query = parse_folder_view_query(req.raw_query);
    if (!query) co_return server::plain_refusal(400, fmt::format("Failed to deserialize query string: {}", query.error()));
    const std::int64_t page = clamp_page(query->page);
    const std::int64_t per_page = clamp_per_page(query->per_page, kFolderViewMaxPerPage);
    auto work = [state, peer = peer_of(req), q = *query, page, per_page]() -> ApiResult<json> {
        auto result = collect_folders(state, peer, q, page, per_page);
        if (!result) return std::unexpected(result.error());
        json body = json::object();
        body["folders"] = std::move(result->folders);
        body["total"] = result->total;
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
                                        std::int64_t offset, std::int64_t per_page) {
    const Zone zone = zone_of(state, peer);
    if (directory_id) {
        ImageListFilter single = filter;
        single.limit = per_page;
        single.offset = offset;
        return single_directory(state, zone, *directory_id, library_id, single);
    }
    return merged_directories(state, zone, library_id, filter, offset, per_page);
}

void register_image_list_routes(server::Router& router) {
    router.get("/api/images", list_images);
    router.get("/api/images/folders", list_folders);
}

}  // namespace mirrowdale::routes::images
