/*
 * Answers a request with a file from disk by letting serve_file build the response and then
 * adjusting its headers. The content type is replaced first, by extension, and add_media_headers
 * runs last because it reads that type to choose between showing and downloading. Only 200 and 206
 * answers get a media type; an error keeps the type of its own text.
 */
#include "server/media_file.hpp"

#include <array>
#include <cctype>
#include <string>

#include "server/media_headers.hpp"
#include "server/static_files.hpp"

namespace mirrowdale::server {

namespace {

namespace asio = boost::asio;

// A comma separates ranges, as in "bytes=0-9,20-29"; a request without a Range field answers
// false.
bool asks_several_ranges(const http::Request& request) {
    auto range = request.headers.get("range");
    return range && range->find(',') != std::string_view::npos;
}

}  // namespace

std::string_view media_content_type(const std::filesystem::path& path) {
    // Media types the web table of the file service does not carry.
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array<Row, 15> kTypes{{
        {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".exr", "image/x-exr"},
        {".m4v", "video/x-m4v"},
        {".3gp", "video/3gpp"},
        {".flv", "video/x-flv"},
        {".m2ts", "video/mp2t"},
        {".mts", "video/mp2t"},
        {".mpeg", "video/mpeg"},
        {".mpg", "video/mpeg"},
        {".ogv", "video/ogg"},
        {".wmv", "video/x-ms-wmv"},
    }};
    auto ext = path.extension().string();
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold. "clip.MOV" yields ".mov" and matches the first row.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& row : kTypes)
        if (row.ext == ext) return row.type;
    return content_type_for(path);
}

asio::awaitable<http::Response> serve_media_path(const std::filesystem::path& file, const http::Request& request) {
    auto response = co_await serve_file(file, request);
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(media_content_type(file)));
    add_media_headers(response);
    co_return response;
}

asio::awaitable<http::Response> serve_media_original(const std::filesystem::path& file, const http::Request& request) {
    auto response = co_await serve_file(file, request);
    // The refusal comes from serve_file; only its text is replaced here, and a 416 for a single
    // range keeps the body it came with.
    if (response.status == 416 && asks_several_ranges(request)) {
        response.headers.set("content-type", "text/plain; charset=utf-8");
        response.body = std::string("Cannot serve multipart range requests");
    }
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(media_content_type(file)));
    add_media_headers(response);
    co_return response;
}

}  // namespace mirrowdale::server
