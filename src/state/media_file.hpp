#pragma once
// Serving the original bytes of a library image or video: `serve_media_file` finds the file on
// disk that holds the image, tells a drive that is away from a file that is gone, and streams the
// file with one byte range at most.  The image file route checks the client's directory
// visibility first; the share routes, which authorise by their share session, call it directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::state {

// Which image's original: image ids are unique only inside one directory of one library.  With
// a `file_hash`, only while the image still holds that content.
struct MediaFileRef {
    std::string library_id;
    std::int64_t directory_id = 0;
    std::int64_t image_id = 0;
    std::optional<std::string> file_hash;
};

// The file on disk that holds the image: its oldest present copy inside the directory's folder.
// Blocks (database and file checks): call it on the blocking pool.
util::ApiResult<std::filesystem::path> resolve_media_file(const AppState& state, const MediaFileRef& media);

// `request` must outlive the wait: its Range and conditional headers reach the file service.
boost::asio::awaitable<util::ApiResult<http::Response>> serve_media_file(AppState state, MediaFileRef media,
                                                                         const http::Request& request);

}  // namespace mirrowdale::state
