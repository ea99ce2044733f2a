#pragma once
// Files served from a folder on disk: the web interface's built files and the library's
// thumbnails.  GET and HEAD only; content type from the extension; last-modified and an entity
// tag with conditional requests; one byte range per request (several at once are refused with
// 416); a folder named without its trailing slash is redirected (307), a folder with one answers
// its index.html.  A path that tries to leave the folder is never served.  Bodies are file
// regions, sent in chunks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "server/service.hpp"

namespace mirrowdale::server {

std::string_view content_type_for(const std::filesystem::path& file);

// What a Range header asks of a file of `size` bytes. One range is served (`last` inclusive and
// within the file); a header that cannot be read is ignored (the whole file follows), and a
// request for several ranges at once is refused like an unsatisfiable one.
struct NoRange {};
struct SingleRange {
    std::uint64_t first, last;
};
struct Unsatisfiable {};
using RangeRequest = std::variant<NoRange, SingleRange, Unsatisfiable>;
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// How a folder of built files is answered beyond the plain file rules.
struct DirectoryOptions {
    // A sibling made at build time ("app.js.br", "app.js.gz"), as new as the file, is answered in
    // its place with its content-encoding when the request accepts it and asks for no range;
    // every answer of a file that has one names `vary: accept-encoding`.
    bool precompressed = false;
    // A file whose name carries a content hash ("index-Cd443oUE.js") is cached for a year as
    // immutable; a page (".html") is revalidated on every use, so it always names current files.
    bool hashed_names_immutable = false;
};

// Serves `root` below `mount` ("/assets" → "/assets/app.js" is root/app.js; "" for the root).
// A path naming no file answers 404, or the `fallback` file with 200 when one is given.
Service directory_service(std::filesystem::path root, std::string mount,
                          std::optional<std::filesystem::path> fallback = std::nullopt, DirectoryOptions options = {});

// The encodings of an Accept-Encoding header that the client takes ("br", "gzip"), by name.
bool accepts_encoding(std::string_view header, std::string_view encoding);
// True for a file name of the form "<name>-<hash>.<ext>" with a hash of eight letters, digits,
// '_' or '-' (the build's naming of its scripts and stylesheets).
bool has_content_hash(std::string_view file_name);

// Serves one file for every path it is mounted at.
Service file_service(std::filesystem::path file);

// Answers one file for the request with its ranges and conditions (status 200 or the file's own).
asio::awaitable<http::Response> serve_file(const std::filesystem::path& file, const http::Request& req);

}  // namespace mirrowdale::server
