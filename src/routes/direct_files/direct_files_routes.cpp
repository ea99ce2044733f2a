/*
 * Turns the token in the URL into a path through state->direct_files and leaves the whole answer
 * to serve_media_path, which gets the request as well. A missing token and one without a path get
 * the same not-found answer.
 */
#include "routes/direct_files/mod.hpp"

#include "direct_file/tokens.hpp"
#include "routes/prelude.hpp"
#include "server/media_file.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::direct_files {

namespace {

asio::awaitable<http::Response> serve_direct_file(http::Request& request, state::AppState& state) {
    auto token = request.param("token");
    auto path = token ? state->direct_files->path_of(std::string(*token)) : std::nullopt;
    if (!path)
        co_return server::api_error_response(util::ApiError::not_found("Direct media file is no longer available"));
    co_return co_await server::serve_media_path(std::filesystem::path(*path), request);
}

}  // namespace

void register_direct_files_routes(server::Router& router) { router.get("/api/direct-files/{token}", serve_direct_file); }

}  // namespace mirrowdale::routes::direct_files
