#pragma once
// The request and response of every handler, independent of the wire.  The listener fills a
// `Request` from HTTP/1.1 or HTTP/2 frames and writes a `Response` back in either protocol, so
// handlers never see Beast or nghttp2.
//
// Paths arrive normalised: percent-escapes of unreserved characters are decoded and every other
// escape is kept with upper-case hex, so "/api/%73ettings" and "/api/settings" are one path for the
// router and for every prefix test of the layers alike.  Path parameters are fully decoded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mirrowdale::server {
struct RouteMatch;
}  // namespace mirrowdale::server

namespace mirrowdale::http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of the name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

bool iequals(std::string_view a, std::string_view b);

// A file created for one request and removed when the last holder lets go.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The request body as the listener received it.  Ordinary bodies are held in memory up to their
// limit; multipart uploads are written to a temporary file instead so that a video upload never
// sits in memory.  A body over its limit is cut short and flagged: the reader that wants the body
// answers 413, a handler that ignores it runs as usual.
struct RequestBody {
    std::string bytes;
    std::shared_ptr<TempFile> spooled;  // set for multipart uploads
    std::uint64_t size = 0;             // bytes received (kept, in memory or on disk)
    bool over_limit = false;
};

struct Request {
    std::string method;     // as sent, upper case for the standard methods
    std::string path;       // normalised path, "/" when the target had none
    std::string raw_query;  // text after '?', undecoded; empty when absent
    bool has_query = false; // whether the target held a '?'
    Headers headers;
    RequestBody body;
    // The client's socket address, attached by the listener to every request of a connection.
    std::optional<asio::ip::tcp::endpoint> peer;
    // Filled by the router from the matched path template.
    std::vector<std::pair<std::string, std::string>> params;
    // The route table's match for the method and path, made once per request by the router (when
    // the head arrives, for the body's rules) and used again for dispatch.
    std::shared_ptr<server::RouteMatch> route;
    // Set by the listener: the protocol the request arrived over ("HTTP/1.1" or "HTTP/2").
    std::string_view protocol = "HTTP/1.1";

    std::optional<std::string_view> param(std::string_view name) const;
    // The query as decoded key/value pairs (form encoding: '+' is a blank).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
    std::optional<std::string> query(std::string_view key) const;
};

// An open file that several chunks of one response read from.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A byte range of a file, sent in chunks of at most 65,536 bytes; never read whole.
struct FileRegion {
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body produced while it is sent (server-sent events): each call yields the next chunk, or
// nothing when the body ends.  It is dropped, releasing whatever it holds, once the client leaves.
using ChunkSource = std::function<asio::awaitable<std::optional<std::string>>()>;
struct ChunkStream {
    ChunkSource next;
};

// Bytes held elsewhere as well (a small file kept in memory), handed to several answers at once
// without a copy; they never change while any answer holds them.
struct SharedBytes {
    std::shared_ptr<const std::string> bytes;
};

using Body = std::variant<std::string, FileRegion, ChunkStream, SharedBytes>;

struct Response {
    unsigned status = 200;
    Headers headers;
    Body body;

    // The length of a body whose length is known in advance (not for streams).
    std::optional<std::uint64_t> content_length() const;

    static Response text(unsigned status, std::string text,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response empty(unsigned status);
};

// Percent-decodes `text`; '+' becomes a blank when `plus_is_space`.  Nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Normalises an origin-form request path (see the file comment).  Nothing when the path holds a
// malformed escape, an encoded NUL or a raw control character.
std::optional<std::string> normalize_path(std::string_view raw_path);

// Splits a request target ("/a/b?x=1", or an absolute form "http://h/a?x") into the normalised
// path and the raw query.  Nothing when the target cannot be used.
bool split_target(std::string_view target, Request& request);

}  // namespace mirrowdale::http
