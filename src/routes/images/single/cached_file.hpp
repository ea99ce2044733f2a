#pragma once
// The answer for a file the library generated and named by a content hash (thumbnails, preview
// frames): the whole file, never a byte range; read at once when small and kept, so that a file
// asked for again costs a look at its status and leaves with its header in one write (on HTTP/1.1
// as on HTTP/2: for files this small the system calls of opening, sending from and closing the
// file cost more than the copy); streamed from the open file otherwise.
//
// Such a file may be kept by the client for a year only when the request named the content hash
// it expects and the route found that hash current: only then can a later change of the media
// never be hidden behind a cached copy. Any other request is told not to store the answer. The
// answer is private: it is shown to one client under its own access rights.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "server/http.hpp"

namespace mirrowdale::routes::images {

inline constexpr std::string_view kImmutableCacheControl = "private, max-age=31536000, immutable";

// Files up to this size are read whole when opened and leave with their header in one write;
// larger ones are streamed from the open file.
inline constexpr std::uint64_t kWholeReadLimit = 64 * 1024;

// The answer itself, for a caller already on the blocking pool: the same checks and errors as
// `serve_cached_file`. Small files are answered from a copy in memory for as long as the file's
// status matches the one they were read under (see `SmallFileCache`).
util::ApiResult<http::Response> cached_file_response(const std::filesystem::path& path, std::string_view content_type,
                                                     bool hash_confirmed);
// The same for a caller that has just read the path's status (following links) and found it.
util::ApiResult<http::Response> cached_file_response(const std::filesystem::path& path, const struct stat& status,
                                                     std::string_view content_type, bool hash_confirmed);
// The same with the path as text, for a caller that built it as text (see thumbnail_location.hpp).
util::ApiResult<http::Response> cached_file_response(const std::string& path, const struct stat& status,
                                                     std::string_view content_type, bool hash_confirmed);

// "File not found" (404) when the path's status cannot be read; "IO error: {}" (500) when it
// cannot be opened or measured. `hash_confirmed` tells whether the request's hash was checked.
boost::asio::awaitable<util::ApiResult<http::Response>> serve_cached_file(std::filesystem::path path,
                                                                          std::string_view content_type,
                                                                          bool hash_confirmed);

}  // namespace mirrowdale::routes::images
