/*
 * Answers a token URL with the bytes of the file that state->direct_files holds for it. serve_file
 * builds the response first, and the handler then adjusts its headers.
 */
#include "routes/direct_files/mod.hpp"

#include "routes/images/single/media_file.hpp"
#include "server/api_error.hpp"
#include "server/media_headers.hpp"
#include "state/app_state.hpp"
#include "server/static_files.hpp"

namespace mirrowdale::routes::direct_files {

namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> serve_direct_file(http::Request& request, state::AppState& state) {
    auto token = request.param("token");
    // A request without a token and a token that leads to no path end in the same 404, before
    // serve_file is called.
    auto path = token ? state->direct_files->path_of(std::string(*token)) : std::nullopt;
    if (!path)
        co_return server::api_error_response(util::ApiError::not_found("Direct media file is no longer available"));
    std::filesystem::path file(*path);
    auto response = co_await server::serve_file(file, request);
    // The file's media type replaces the content type only where the body is the file or a range
    // of it.
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(images::media_content_type(file)));
    server::add_media_headers(response);
    co_return response;
}

}  // namespace

void register_direct_files_routes(server::Router& router) { router.get("/api/direct-files/{token}", serve_direct_file); }

}  // namespace mirrowdale::routes::direct_files
