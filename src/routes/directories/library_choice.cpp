#include "routes/directories/library_choice.hpp"

#include <fmt/format.h>

#include "server/extract.hpp"
#include "state/lookups.hpp"

namespace mirrowdale::routes::directories {

std::expected<std::optional<std::string>, http::Response> query_library_id(const http::Request& req) {
    std::optional<std::string> found;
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
    if (!library_id || *library_id == "primary") return state->libraries->primary();
    if (auto library = state->libraries->get_library(*library_id)) return library;
    return std::unexpected(util::ApiError::not_found(fmt::format("Library '{}' not found or not mounted", *library_id)));
}

std::expected<DirectoryAddress, http::Response> directory_address(const http::Request& req) {
    auto directory_id = server::path_int(req, "directory_id");
    if (!directory_id) return std::unexpected(std::move(directory_id.error()));
    auto library_id = query_library_id(req);
    if (!library_id) return std::unexpected(std::move(library_id.error()));
    return DirectoryAddress{*directory_id, std::move(*library_id)};
}

std::expected<DirectoryTarget, http::Response> directory_target(const http::Request& req,
                                                                const state::AppState& state) {
    auto address = directory_address(req);
    if (!address) return std::unexpected(std::move(address.error()));
    auto library = select_request_library(state, address->library_id);
    if (!library) return std::unexpected(server::api_error_response(std::move(library.error())));
    return DirectoryTarget{address->directory_id, std::move(*library)};
}

util::ApiResult<void> require_visible_directory(const state::AppState& state,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                                const db::Library& library, std::int64_t directory_id) {
    auto visible = state::client_visible_directories(state, peer, library);
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (!visible->admits(directory_id)) return std::unexpected(util::ApiError::not_found("Directory not found"));
    return {};
}

}  // namespace mirrowdale::routes::directories
