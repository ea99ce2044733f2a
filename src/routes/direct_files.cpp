/*
 * Serves a local file to a client that knows its token and never names a path. The token is looked
 * up in state->direct_files, and the file found is sent with its media type and the media headers.
 */
#include "routes/direct_files.hpp"

#include "routes/images/media_file.hpp"
#include "server/api_error.hpp"
#include "server/media_headers.hpp"
#include "server/state.hpp"
#include "server/static_files.hpp"

namespace mirrowdale::routes {

namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> serve_direct_file(http::Request& request, server::AppState& state) {
    auto token = request.param("token");
    auto path = token ? state->direct_files->path_of(std::string(*token)) : std::nullopt;
    if (!path)
        co_return server::api_error_response(server::ApiError::not_found("Direct media file is no longer available"));
    std::filesystem::path file(*path);
    auto response = co_await server::serve_file(file, request);
    // Only 200 and 206 carry the file's bytes; another status, such as 416, keeps the content type
    // that serve_file gave it.
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(images::media_content_type(file)));
    server::add_media_headers(response);
    co_return response;
}

}  // namespace

void register_direct_file_routes(server::Router& router) { router.get("/api/direct-files/{token}", serve_direct_file); }

}  // namespace mirrowdale::routes
