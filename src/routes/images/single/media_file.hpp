#pragma once
// Serving the original bytes of an image or video: `serve_media_file` finds the file on disk that
// holds the image, tells a drive that is away from a file that is gone, and streams the file with
// one byte range at most. The file route checks the client's directory visibility first; the share
// routes, which authorise by their share session, call `serve_media_file` directly.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "routes/images/single/lookup.hpp"
#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::images {

// The content type of a media file by its extension, compared without regard to case: the web
// types of the file service and the video and image types it lacks; "application/octet-stream"
// for any other extension and for none.
std::string_view media_content_type(const std::filesystem::path& path);

// A media file the caller has already authorised, streamed with one byte range at most, its type
// by extension and the media headers.  `request` must outlive the wait.
boost::asio::awaitable<http::Response> serve_media_path(const std::filesystem::path& file,
                                                        const http::Request& request);

// `request` must outlive the wait: its Range and conditional headers reach the file service.
boost::asio::awaitable<util::ApiResult<http::Response>> serve_media_file(state::AppState state,
                                                                           std::int64_t image_id,
                                                                           ImageFileQuery query,
                                                                           const http::Request& request);

}  // namespace mirrowdale::routes::images
