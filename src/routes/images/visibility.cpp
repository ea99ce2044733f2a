#include "routes/images/visibility.hpp"

#include <map>

#include "db/directory_db.hpp"
#include "db/image_records.hpp"
#include "routes/prelude.hpp"
#include "state/lookups.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

using Peer = std::optional<boost::asio::ip::tcp::endpoint>;

// A database that cannot be asked is an error, never a "no": the image might be a hidden one.
ApiResult<bool> directory_holds_image(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    TRY_DB(held, db::directory_holds_image(library.directory_dbs, directory_id, image_id));
    return held;
}

// An image named without its directory may be seen only when no hidden directory database holds
// its id and, when `library.db` holds it, one of its files lies in a visible directory.
ApiResult<bool> bare_image_visible(const db::Library& library, std::int64_t image_id,
                                   const state::DirectoryVisibility& visible) {
    for (auto directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        if (visible.admits(directory_id)) continue;
        TRY(held, directory_holds_image(library, directory_id, image_id));
        if (held) return false;
    }
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    TRY_DB(in_library, db::holds_image(connection.get(), image_id));
    if (!in_library) return true;
    return state::library_image_visible(connection.get(), image_id, visible);
}

ApiResult<std::optional<ApiError>> first_hidden(const state::AppState& state, const Peer& peer,
                                                const std::vector<NamedImage>& images) {
    std::map<std::string, state::DirectoryVisibility> by_library;
    for (const auto& named : images) {
        auto library = state::find_library(state, named.library_id.value_or("primary"));
        if (!library) continue;  // the route answers an unknown library itself
        auto found = by_library.find((*library)->uuid);
        if (found == by_library.end()) {
            TRY(visible, state::client_visible_directories(state, peer, **library));
            found = by_library.emplace((*library)->uuid, std::move(visible)).first;
        }
        const auto& visible = found->second;
        if (named.directory_id) {
            if (visible.admits(*named.directory_id)) continue;
            return ApiError::not_found(named.image_id ? "Directory not found" : "Target directory not found");
        }
        if (!named.image_id) continue;
        TRY(seen, bare_image_visible(**library, *named.image_id, visible));
        if (!seen) return ApiError::not_found("Image not found");
    }
    return std::optional<ApiError>{};
}

}  // namespace

boost::asio::awaitable<std::optional<http::Response>> refuse_hidden_images(const http::Request& request,
                                                                           const state::AppState& state,
                                                                           const std::vector<NamedImage>& images) {
    // The host machine with family mode unlocked sees everything: no hop for the desk.
    if (state::client_view(state, request.peer).sees_all()) co_return std::nullopt;
    // Copied, not moved: the closure outlives no parameter (src/README.md, "Coroutines and g++ 12").
    auto work = [state, peer = request.peer, images]() { return first_hidden(state, peer, images); };
    auto hidden = util::joined_result(co_await util::blocking(std::move(work)));
    if (!hidden) co_return server::api_error_response(std::move(hidden.error()));
    if (!*hidden) co_return std::nullopt;
    co_return server::api_error_response(std::move(**hidden));
}

boost::asio::awaitable<std::optional<http::Response>> refuse_hidden_image(const http::Request& request,
                                                                          const state::AppState& state,
                                                                          std::optional<std::string_view> library_id,
                                                                          std::int64_t directory_id,
                                                                          std::int64_t image_id) {
    std::vector<NamedImage> images;
    std::optional<std::string> library;
    if (library_id) library.emplace(*library_id);
    images.push_back(NamedImage{std::move(library), directory_id, image_id});
    co_return co_await refuse_hidden_images(request, state, images);
}

}  // namespace mirrowdale::routes::images
