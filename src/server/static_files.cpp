#include "server/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <variant>

#include <fmt/format.h>


namespace mirrowdale::server {

namespace {

struct Opened {
    std::shared_ptr<http::OpenFile> file;
    struct stat st {};
};

// Opens and examines a file; nothing when it cannot be opened.  This runs on the async thread
// itself: open and fstat of a local file are answered from the kernel's caches, and a hop to the
// blocking pool and back costs far more than they do (measured: the hop cut the static-file rate
// to a third).  The file's bytes are never read here; they go out by sendfile or in pooled chunks.
asio::awaitable<std::optional<Opened>> open_path(std::filesystem::path path) {
    auto open_file = [&path]() -> std::optional<Opened> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        Opened o;
        o.file = std::make_shared<http::OpenFile>(fd);
        if (::fstat(fd, &o.st) != 0) return std::nullopt;
        return o;
    };
    co_return open_file();
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::array<char, 64> buf{};
    auto n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf.data(), n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm tm{};
    std::string s(text);
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

std::string entity_tag(const struct stat& st) {
    return fmt::format("\"{:x}-{:x}\"", static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                       static_cast<unsigned long long>(st.st_size));
}

bool etag_listed(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    if (header.size() < 6 || !http::iequals(header.substr(0, 6), "bytes=")) return NoRange{};
    auto spec = header.substr(6);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos) return Unsatisfiable{};
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return NoRange{};
    auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
    if (a.empty()) {
        auto n = parse_number(b);
        if (!n) return NoRange{};
        if (*n == 0 || size == 0) return Unsatisfiable{};
        auto len = std::min(*n, size);
        return SingleRange{size - len, size - 1};
    }
    auto first = parse_number(a);
    if (!first) return NoRange{};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = parse_number(b);
        if (!l || *l < *first) return NoRange{};
        last = std::min(*l, last);
    }
    if (*first >= size) return Unsatisfiable{};
    return SingleRange{*first, last};
}

namespace {

http::Response method_not_allowed() {
    auto res = http::Response::empty(405);
    res.headers.set("allow", "GET,HEAD");
    return res;
}

bool is_read(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

http::Response file_response(const Opened& o, const std::filesystem::path& name, const http::Request& req) {
    auto size = static_cast<std::uint64_t>(o.st.st_size);
    auto tag = entity_tag(o.st);
    auto modified = http_date(o.st.st_mtim.tv_sec);
    http::Response res;
    res.headers.set("accept-ranges", "bytes");
    res.headers.set("last-modified", modified);
    res.headers.set("etag", tag);

    bool not_modified = false;
    if (auto inm = req.headers.get("if-none-match")) {
        not_modified = etag_listed(*inm, tag);
    } else if (auto ims = req.headers.get("if-modified-since")) {
        auto since = parse_http_date(*ims);
        not_modified = since && o.st.st_mtim.tv_sec <= *since;
    }
    if (not_modified) {
        res.status = 304;
        res.body = std::string();
        return res;
    }
    res.headers.set("content-type", std::string(content_type_for(name)));

    RangeRequest range = NoRange{};
    if (auto header = req.headers.get("range")) {
        // A range made against another version of the file gets the whole current file.
        auto if_range = req.headers.get("if-range");
        if (!if_range || *if_range == tag || *if_range == modified) range = parse_range(*header, size);
    }
    if (std::holds_alternative<Unsatisfiable>(range)) {
        res.status = 416;
        res.headers.remove("content-type");
        res.headers.set("content-range", fmt::format("bytes */{}", size));
        res.body = std::string();
        return res;
    }
    http::FileRegion region{o.file, 0, size};
    if (auto* r = std::get_if<SingleRange>(&range)) {
        res.status = 206;
        res.headers.set("content-range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
        region.offset = r->first;
        region.length = r->last - r->first + 1;
    } else {
        res.status = 200;
    }
    res.body = std::move(region);
    return res;
}

// The folder-relative file a request path names; nothing when a segment tries to climb out or
// holds what no file name may hold.
std::optional<std::filesystem::path> relative_file(std::string_view rel) {
    std::filesystem::path out;
    while (!rel.empty()) {
        auto slash = rel.find('/');
        auto raw = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
        if (raw.empty()) continue;
        auto seg = http::percent_decode(raw, false);
        if (!seg || *seg == ".." || seg->find('/') != std::string::npos || seg->find('\\') != std::string::npos ||
            seg->find('\0') != std::string::npos)
            return std::nullopt;
        if (*seg == ".") continue;
        out /= *seg;
    }
    return out;
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& file) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array<Row, 28> kTypes{{
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".json", "application/json"},
        {".map", "application/json"},  {".txt", "text/plain"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},       {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},      {".avif", "image/avif"},
        {".bmp", "image/bmp"},         {".wasm", "application/wasm"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},
        {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
        {".vtt", "text/vtt"},          {".xml", "text/xml"},
    }};
    auto ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& row : kTypes)
        if (row.ext == ext) return row.type;
    return "application/octet-stream";
}

asio::awaitable<http::Response> serve_file(const std::filesystem::path& file, const http::Request& req) {
    auto opened = co_await open_path(file);
    if (!opened || !S_ISREG(opened->st.st_mode)) co_return http::Response::empty(404);
    co_return file_response(*opened, file, req);
}

Service file_service(std::filesystem::path file) {
    return [file = std::move(file)](http::Request& req) -> asio::awaitable<http::Response> {
        if (!is_read(req)) co_return method_not_allowed();
        co_return co_await serve_file(file, req);
    };
}

Service directory_service(std::filesystem::path root, std::string mount, std::optional<std::filesystem::path> fallback) {
    return [root = std::move(root), mount = std::move(mount),
            fallback = std::move(fallback)](http::Request& req) -> asio::awaitable<http::Response> {
        if (!is_read(req)) co_return method_not_allowed();
        std::string_view rel = req.path;
        rel.remove_prefix(std::min(mount.size(), rel.size()));
        auto relative = relative_file(rel);
        if (!relative) co_return http::Response::empty(404);
        auto target = root / *relative;
        bool trailing_slash = rel.ends_with('/');
        auto opened = co_await open_path(target);
        if (opened && S_ISDIR(opened->st.st_mode)) {
            if (!trailing_slash) {
                auto res = http::Response::empty(307);
                std::string location = req.path + "/";
                if (req.has_query) location += "?" + req.raw_query;
                res.headers.set("location", location);
                co_return res;
            }
            target /= "index.html";
            opened = co_await open_path(target);
        } else if (opened && trailing_slash) {
            opened.reset();  // "file.js/" names no file
        }
        if (opened && S_ISREG(opened->st.st_mode)) co_return file_response(*opened, target, req);
        if (fallback) co_return co_await serve_file(*fallback, req);
        co_return http::Response::empty(404);
    };
}

}  // namespace mirrowdale::server
