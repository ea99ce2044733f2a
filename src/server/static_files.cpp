#include "server/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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

// Opens and examines a file; nothing when it cannot be opened.  This runs on the connection's own
// thread: open and fstat of a local file are answered from the kernel's caches, and a hop to the
// blocking pool and back costs far more than they do (measured: the hop cut the static-file rate
// to a third).  The file's bytes are never read here; they go out by sendfile or in pooled chunks.
// Paths are plain text here: a `std::filesystem::path` splits its text into parts on every
// construction and join, which cost more than the look at the file itself.
std::optional<Opened> open_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Opened o;
    o.file = std::make_shared<http::OpenFile>(fd);
    if (::fstat(fd, &o.st) != 0) return std::nullopt;
    return o;
}

// `root / relative` as std::filesystem joins them: a separator between the two unless the root
// ends with one; an empty relative part leaves the root with a trailing separator.
std::string join_path(std::string_view root, std::string_view relative) {
    std::string out;
    out.reserve(root.size() + 1 + relative.size());
    out += root;
    if (!out.empty() && out.back() != '/') out += '/';
    out += relative;
    return out;
}

// The last part of a path, empty when it ends with a separator (as `path::filename`).
std::string_view file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension as `path::extension` finds it: from the last dot of the file name, none for a
// name that only begins with a dot, for "." and for "..".
std::string_view extension_of(std::string_view path) {
    auto name = file_name_of(path);
    if (name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

std::string_view content_type_by_name(std::string_view path);

// A file's modification time as an HTTP date, formatted once per second value and thread: the
// files of a folder share few seconds, and an answer asks for one on every request.
std::string http_date(std::time_t t) {
    thread_local std::optional<std::time_t> cached_time;
    thread_local std::string cached;
    if (cached_time != t) {
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        std::array<char, 64> buf{};
        auto n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf.data(), n);
        cached_time = t;
    }
    return cached;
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

// A compressed sibling answered in place of a file.
struct Encoded {
    Opened body;
    std::string_view name;  // "br", "gzip"
};

struct Representation {
    std::optional<Encoded> encoded;
    bool varies = false;
};

// The sibling of `file` to answer for `req`: the first of brotli and gzip that exists, is no older
// than the file and is accepted. A request for a range gets the file itself, whose bytes the range
// counts.
Representation pick_representation(std::string_view file, const Opened& plain, const http::Request& req) {
    static constexpr std::pair<std::string_view, std::string_view> kSiblings[] = {{".br", "br"}, {".gz", "gzip"}};
    Representation out;
    auto accept = req.headers.get("accept-encoding");
    bool ranged = req.headers.get("range").has_value();
    for (const auto& [suffix, name] : kSiblings) {
        std::string sibling(file);
        sibling += suffix;
        auto opened = open_path(sibling);
        if (!opened || !S_ISREG(opened->st.st_mode)) continue;
        const auto& a = opened->st.st_mtim;
        const auto& b = plain.st.st_mtim;
        if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec)) continue;
        out.varies = true;
        if (!ranged && accept && accepts_encoding(*accept, name)) {
            out.encoded = Encoded{std::move(*opened), name};
            break;
        }
    }
    return out;
}

// The headers are added in a fixed order to an answer that has none yet.
http::Response file_response(const Opened& plain, std::string_view name, const http::Request& req,
                             const Representation& rep = {}, const DirectoryOptions& options = {}) {
    const Opened& o = rep.encoded ? rep.encoded->body : plain;
    auto size = static_cast<std::uint64_t>(o.st.st_size);
    // The compressed answer is its own representation: its tag differs from the file's.
    auto tag = entity_tag(plain.st);
    if (rep.encoded) tag.insert(tag.size() - 1, fmt::format("-{}", rep.encoded->name));
    auto modified = http_date(plain.st.st_mtim.tv_sec);
    http::Response res;
    res.headers.add("accept-ranges", "bytes");
    res.headers.add("last-modified", modified);
    res.headers.add("etag", tag);
    if (rep.varies) res.headers.add("vary", "accept-encoding");
    if (rep.encoded) res.headers.add("content-encoding", std::string(rep.encoded->name));
    if (options.hashed_names_immutable) {
        if (has_content_hash(file_name_of(name)))
            res.headers.add("cache-control", "public, max-age=31536000, immutable");
        else if (content_type_by_name(name) == "text/html")
            res.headers.add("cache-control", "no-cache");
    }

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
    res.headers.add("content-type", std::string(content_type_by_name(name)));

    RangeRequest range = NoRange{};
    if (auto header = req.headers.get("range")) {
        // A range made against another version of the file gets the whole current file.
        auto if_range = req.headers.get("if-range");
        if (!if_range || *if_range == tag || *if_range == modified) range = parse_range(*header, size);
    }
    if (std::holds_alternative<Unsatisfiable>(range)) {
        res.status = 416;
        res.headers.remove("content-type");
        res.headers.remove("content-encoding");
        res.headers.add("content-range", fmt::format("bytes */{}", size));
        res.body = std::string();
        return res;
    }
    http::FileRegion region{o.file, 0, size};
    if (auto* r = std::get_if<SingleRange>(&range)) {
        res.status = 206;
        res.headers.add("content-range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
        region.offset = r->first;
        region.length = r->last - r->first + 1;
    } else {
        res.status = 200;
    }
    res.body = std::move(region);
    return res;
}

// The folder-relative file a request path names, its segments joined by one separator; nothing
// when a segment tries to climb out or holds what no file name may hold.
std::optional<std::string> relative_file(std::string_view rel) {
    std::string out;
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
        if (!out.empty()) out += '/';
        out += *seg;
    }
    return out;
}

}  // namespace

bool accepts_encoding(std::string_view header, std::string_view encoding) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    std::optional<bool> named, any;
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        auto semi = item.find(';');
        auto coding = trim(item.substr(0, semi));
        // "q=0" (with any number of zeros after the point) refuses the coding; any other weight takes it.
        bool refused = false;
        if (semi != std::string_view::npos) {
            auto params = item.substr(semi + 1);
            while (!params.empty()) {
                auto next = params.find(';');
                auto param = trim(params.substr(0, next));
                params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                    auto q = trim(param.substr(2));
                    refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
                }
            }
        }
        if (http::iequals(coding, encoding))
            named = !refused;
        else if (coding == "*")
            any = !refused;
    }
    if (named) return *named;
    return any.value_or(false);
}

bool has_content_hash(std::string_view file_name) {
    constexpr std::size_t kHash = 8;
    auto stem = file_name.substr(0, file_name.find('.'));
    if (stem.size() == file_name.size() || stem.size() < kHash + 2 || stem[stem.size() - kHash - 1] != '-')
        return false;
    auto hash = stem.substr(stem.size() - kHash);
    return std::all_of(hash.begin(), hash.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

std::string_view content_type_for(const std::filesystem::path& file) { return content_type_by_name(file.native()); }

namespace {

std::string_view content_type_by_name(std::string_view path) {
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
    auto ext = extension_of(path);
    for (auto& row : kTypes)
        if (http::iequals(row.ext, ext)) return row.type;
    return "application/octet-stream";
}

}  // namespace

asio::awaitable<http::Response> serve_file(const std::filesystem::path& file, const http::Request& req) {
    auto opened = open_path(file.native());
    if (!opened || !S_ISREG(opened->st.st_mode)) co_return http::Response::empty(404);
    co_return file_response(*opened, file.native(), req);
}

Service file_service(std::filesystem::path file) {
    return [file = std::move(file)](http::Request& req) -> asio::awaitable<http::Response> {
        if (!is_read(req)) co_return method_not_allowed();
        co_return co_await serve_file(file, req);
    };
}

Service directory_service(std::filesystem::path root, std::string mount, std::optional<std::filesystem::path> fallback,
                          DirectoryOptions options) {
    return [root = std::move(root).native(), mount = std::move(mount),
            fallback = fallback ? std::optional<std::string>(fallback->native()) : std::nullopt,
            options](http::Request& req) -> asio::awaitable<http::Response> {
        if (!is_read(req)) co_return method_not_allowed();
        std::string_view rel = req.path;
        rel.remove_prefix(std::min(mount.size(), rel.size()));
        auto relative = relative_file(rel);
        if (!relative) co_return http::Response::empty(404);
        auto target = join_path(root, *relative);
        bool trailing_slash = rel.ends_with('/');
        auto opened = open_path(target);
        if (opened && S_ISDIR(opened->st.st_mode)) {
            if (!trailing_slash) {
                auto res = http::Response::empty(307);
                std::string location = req.path + "/";
                if (req.has_query) location += "?" + req.raw_query;
                res.headers.set("location", location);
                co_return res;
            }
            target = join_path(target, "index.html");
            opened = open_path(target);
        } else if (opened && trailing_slash) {
            opened.reset();  // "file.js/" names no file
        }
        if (opened && S_ISREG(opened->st.st_mode)) {
            Representation rep;
            if (options.precompressed) rep = pick_representation(target, *opened, req);
            co_return file_response(*opened, target, req, rep, options);
        }
        if (fallback) {
            auto page = open_path(*fallback);
            if (!page || !S_ISREG(page->st.st_mode)) co_return http::Response::empty(404);
            Representation rep;
            if (options.precompressed) rep = pick_representation(*fallback, *page, req);
            co_return file_response(*page, *fallback, req, rep, options);
        }
        co_return http::Response::empty(404);
    };
}

}  // namespace mirrowdale::server
