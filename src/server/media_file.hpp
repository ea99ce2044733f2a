#pragma once
// Answering a request with a media file the caller has already found and authorised: its type by
// extension, at most one byte range, and the media headers.  Which file a library image is
// (and whether the client may have it) is the caller's business; see state/media_file.hpp.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"

namespace mirrowdale::server {

// The content type of a media file by its extension, compared without regard to case: the web
// types of the file service and the video and image types it lacks; "application/octet-stream"
// for any other extension and for none.
std::string_view media_content_type(const std::filesystem::path& path);

// A media file streamed with one byte range at most, its type by extension and the media
// headers.  `request` must outlive the wait.
boost::asio::awaitable<http::Response> serve_media_path(const std::filesystem::path& file,
                                                        const http::Request& request);

// The same for a library image's original, where a request for several ranges is answered 416
// with the text "Cannot serve multipart range requests".
boost::asio::awaitable<http::Response> serve_media_original(const std::filesystem::path& file,
                                                            const http::Request& request);

}  // namespace mirrowdale::server
