// The image file route: the original bytes of an image or video, once the client's directory
// visibility admits it (state/media_file.hpp finds and streams the file).

#include <string>

#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "state/media_file.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

asio::awaitable<http::Response> get_image_file(http::Request& request, state::AppState& state) {
    auto asked = read_image_file_request(request);
    if (!asked) co_return std::move(asked.error());

    auto check = [state, library_id = asked->library_id, directory_id = asked->directory_id,
                  peer = request.peer]() -> ApiResult<bool> {
        auto library = state::find_library(state, library_id);
        // An unknown library is answered by the file service's own resolution.
        if (!library) return true;
        TRY(visible, state::client_visible_directories(state, peer, **library));
        return visible.admits(directory_id);
    };
    auto admitted = joined_result(co_await util::blocking(std::move(check)));
    if (!admitted) co_return server::api_error_response(std::move(admitted.error()));
    if (!*admitted) co_return server::api_error_response(ApiError::not_found("Directory not found"));

    // Named, not a temporary inside the co_await (src/README.md, "Coroutines and g++ 12").
    state::MediaFileRef media{std::move(asked->library_id), asked->directory_id, asked->image_id,
                              std::move(asked->file_hash)};
    auto served = co_await state::serve_media_file(state, std::move(media), request);
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

}  // namespace

void register_media_file_routes(server::Router& router) { router.get("/api/images/{image_id}/file", get_image_file); }

}  // namespace mirrowdale::routes::images
