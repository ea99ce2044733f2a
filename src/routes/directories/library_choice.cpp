/*
 * Turns the path and query of a directory request into a directory id and an open library, and
 * tests whether the client may see that directory. The address is parsed first, then the library
 * is looked up, and visibility is judged last against that library's own database. Parsing
 * failures are finished HTTP responses, while library and visibility failures are ApiErrors that
 * the caller converts.
 */
#include "routes/directories/library_choice.hpp"

#include <fmt/format.h>

#include "server/extract.hpp"
#include "state/lookups.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

std::expected<std::optional<std::string>, http::Response> query_library_id(const http::Request& req) {
    std::optional<std::string> found;
    // The loop runs to the end instead of stopping at the first match, since only then is a repeat
    // noticed: `library_id=a&library_id=b` is refused, not read as `a`.
    for (auto& [key, value] : req.query_pairs()) {
        if (key != "library_id") continue;
        if (found) {
            return std::unexpected(
                server::plain_refusal(400, "Failed to deserialize query string: duplicate field `library_id`"));
        }
        found = std::move(value);
    }
    return found;
}

util::ApiResult<db::LibraryRef> select_request_library(const state::AppState& state,
                                                         const std::optional<std::string>& library_id) {
    if (!state->libraries) return std::unexpected(util::ApiError::internal("Connection pool error: no library is open"));
    // The comparison is exact, so `Primary` goes to the registry lookup like any other id.
    if (!library_id || *library_id == "primary") return state->libraries->primary();
    if (auto library = state->libraries->get_library(*library_id)) return library;
    return std::unexpected(util::ApiError::not_found(fmt::format("Library '{}' not found or not mounted", *library_id)));
}

std::expected<DirectoryAddress, http::Response> directory_address(const http::Request& req) {
    // Either failure returns at once, so a request with both a bad id and a repeated `library_id`
    // is answered for the id.
    TRY(directory_id, server::path_int(req, "directory_id"));
    TRY(library_id, query_library_id(req));
    return DirectoryAddress{directory_id, std::move(library_id)};
}

std::expected<DirectoryTarget, http::Response> directory_target(const http::Request& req,
                                                                const state::AppState& state) {
    TRY(address, directory_address(req));
    TRY_WITH(library, select_request_library(state, address.library_id), server::api_error_response);
    return DirectoryTarget{address.directory_id, std::move(library)};
}

util::ApiResult<void> require_visible_directory(const state::AppState& state,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                                const db::Library& library, std::int64_t directory_id, bool pin_given) {
    auto view = state::client_view(state, peer);
    // Changed on the local view before sees_all is asked, so a client held back by the lock alone
    // needs no query.
    if (pin_given) view.locked = false;
    // This return never looks the id up: success does not prove that the directory exists, and
    // callers still have to handle a missing row.
    if (view.sees_all()) return {};
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    TRY_WITH(visible, state::query_visible_directories(connection.get(), view.zone, view.locked),
             util::ApiError::internal);
    if (!visible.admits(directory_id)) return std::unexpected(util::ApiError::not_found("Directory not found"));
    return {};
}

util::ApiResult<state::DirectoryVisibility> visible_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library) {
    return state::client_visible_directories(state, peer, library);
}

}  // namespace mirrowdale::routes::directories
