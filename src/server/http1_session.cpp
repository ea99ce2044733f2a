// One HTTP/1.1 connection: requests are read one after the other (pipelined ones included) with
// Beast's parser, each is handed to the router, and its answer is written before the next is read.

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "server/body_pace.hpp"
#include "server/body_sink.hpp"
#include "server/connection.hpp"
#include "server/deadline.hpp"
#include "server/request_head.hpp"
#include "server/socket_io.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 32 * 1024;

// The Date header, formatted once per second by each thread rather than once per answer; a
// thread of its own keeps the threads from meeting on a shared copy.
std::string_view current_http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local std::array<char, 64> cached{};
    thread_local std::size_t cached_size = 0;
    auto now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        cached_size = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return std::string_view(cached.data(), cached_size);
}

bool is_hop_header(std::string_view name) {
    return http::iequals(name, "content-length") || http::iequals(name, "transfer-encoding") ||
           http::iequals(name, "connection") || http::iequals(name, "keep-alive");
}

// Written into the connection's own buffer, which keeps its room from one answer to the next.
void head_block(const http::Response& res, bool keep_alive, std::string& out) {
    out.clear();
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", res.status,
                   std::string_view(reason.data(), reason.size()));
    for (const auto& [name, value] : res.headers) {
        // A value that would split the header block is dropped rather than sent.
        if (is_hop_header(name) || !header_safe(name) || !header_safe(value)) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!res.headers.contains("date")) {
        out += "date: ";
        out += current_http_date();
        out += "\r\n";
    }
    if (std::holds_alternative<http::ChunkStream>(res.body)) {
        out += "transfer-encoding: chunked\r\n";
    } else if (auto length = res.content_length(); length && status_has_body(res.status)) {
        fmt::format_to(std::back_inserter(out), "content-length: {}\r\n", *length);
    }
    if (!keep_alive) out += "connection: close\r\n";
    out += "\r\n";
}

// Whether a read error is the request's own fault (a malformed head or body) rather than the
// connection's: such a request gets a short answer, a vanished client none.
bool is_parse_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether the connection's first line, complete at the front of the buffer (the parser leaves a
// request line it refuses there), names no HTTP version. Every HTTP/1 client ends its request
// line with one; a peer that does not speaks neither protocol of this port, and with HTTP/2 by
// prior knowledge that is a broken connection preface.
bool first_line_names_no_http1(const beast::flat_buffer& buffer) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = bytes.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that ends in an HTTP version is an HTTP/1 request line, if a faulty one (HTTP/1.2):
    // only a line without one is taken for a broken preface.
    const auto space = line.rfind(' ');
    const std::string_view last = space == std::string_view::npos ? line : line.substr(space + 1);
    return !last.starts_with("HTTP/");
}

// Whether the header of the request at the front of the buffer is there in full: then reading
// it waits for nothing, and needs no time limit of its own.
bool holds_whole_header(const beast::flat_buffer& buffer) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    return bytes.find("\r\n\r\n") != std::string_view::npos;
}

struct Writer {
    asio::ip::tcp::socket& socket;
    SocketDeadline& deadline;
    const ServerOptions& options;
    std::string head{};

    asio::awaitable<bool> bytes(std::string_view a, std::string_view b = {}) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
        deadline.expires_after(options.idle_timeout);
        auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
        co_return !ec;
    }

    asio::awaitable<bool> chunks(http::ChunkStream& source) {
        while (true) {
            deadline.expires_never();
            auto chunk = co_await source.next();
            if (!chunk) break;
            if (chunk->empty()) continue;
            auto frame = fmt::format("{:x}\r\n", chunk->size());
            std::array<asio::const_buffer, 3> buffers{asio::buffer(frame), asio::buffer(*chunk), asio::buffer("\r\n", 2)};
            deadline.expires_after(options.idle_timeout);
            auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
            if (ec) co_return false;
        }
        co_return co_await bytes("0\r\n\r\n");
    }

    asio::awaitable<bool> response(http::Response& res, bool head_only, bool keep_alive) {
        head_block(res, keep_alive, head);
        bool body = !head_only && status_has_body(res.status);
        if (auto* text = std::get_if<std::string>(&res.body)) {
            // Temporaries inside a co_await expression are not safe with this compiler: name them.
            std::string_view payload = body ? std::string_view(*text) : std::string_view();
            co_return co_await bytes(head, payload);
        }
        if (auto* shared = std::get_if<http::SharedBytes>(&res.body)) {
            // The answer holds the bytes until they are written.
            std::string_view payload = body && shared->bytes ? std::string_view(*shared->bytes) : std::string_view();
            co_return co_await bytes(head, payload);
        }
        if (!co_await bytes(head)) co_return false;
        if (!body) co_return true;
        if (auto* file = std::get_if<http::FileRegion>(&res.body)) {
            deadline.expires_never();
            co_return !co_await send_file_region(socket, *file, options.idle_timeout);
        }
        co_return co_await chunks(std::get<http::ChunkStream>(res.body));
    }
};

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string first_bytes, asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<ConnectionSlot> slot) {
    auto& ctx = slot->context();
    const auto& options = ctx.options;
    // One time limit for the connection's socket: setting it costs no timer operation, so every
    // read and write can carry one.
    SocketDeadline deadline(socket);
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(first_bytes.size()), asio::buffer(first_bytes)));
    Writer writer{socket, deadline, options};
    std::vector<char> chunk(65'536);
    bool first = true;
    bool first_request = true;

    while (true) {
        if (buffer.size() == 0) {
            // Between requests the connection may idle; once a request has begun its header must
            // arrive in time.
            deadline.expires_after(first ? options.header_read_timeout : options.idle_timeout);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(16'384), kTuple);
            if (ec) break;
            buffer.commit(n);
        }
        first = false;
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        if (!holds_whole_header(buffer)) deadline.expires_after(options.header_read_timeout);
        auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        if (hec) {
            // A broken or oversized header gets a short answer; a vanished client gets none.
            const bool request_line_fault =
                hec == bhttp::error::bad_method || hec == bhttp::error::bad_target || hec == bhttp::error::bad_version;
            if (first_request && request_line_fault && first_line_names_no_http1(buffer)) {
                co_await send_goaway_and_close(socket, kH2ProtocolError);
                co_return;
            }
            if (is_parse_error(hec)) {
                auto res = hec == bhttp::error::header_limit ? http::Response::text(431, "Request header too large")
                                                             : http::Response::text(400, "Malformed request");
                co_await writer.response(res, false, false);
            }
            break;
        }
        first_request = false;
        http::Request req;
        req.peer = peer;
        auto fault = read_request_head(parser.get(), req);
        bool keep_alive = parser.get().keep_alive();
        if (fault != HeadFault::None) {
            auto res = http::Response::text(400, std::string(head_fault_text(fault)));
            co_await writer.response(res, false, false);
            break;
        }
        if (auto expect = req.headers.get("expect"); expect && http::iequals(*expect, "100-continue") && !parser.is_done())
            if (!co_await writer.bytes("HTTP/1.1 100 Continue\r\n\r\n")) break;

        // Most requests carry no body: they skip the route's body rules altogether.
        std::optional<BodySink> sink_slot;
        if (!parser.is_done()) sink_slot.emplace(ctx.router->body_options(req), req.headers, options);
        bool body_failed = false;
        BodyPace pace(std::chrono::steady_clock::now(), options.body_grace, options.body_min_rate);
        while (sink_slot && !parser.is_done()) {
            auto& sink = *sink_slot;
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            deadline.expires_after(std::min<std::chrono::milliseconds>(options.idle_timeout,
                                                                       pace.left(std::chrono::steady_clock::now())));
            auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
            if (bec == bhttp::error::need_buffer) bec = {};
            if (bec) {
                body_failed = true;
                // A body that fell behind its pace is told so, and so is one that is malformed (a
                // broken chunk); a client that went away is not.
                if (is_parse_error(bec) && !deadline.expired()) {
                    auto res = http::Response::text(400, "Malformed request");
                    if (co_await writer.response(res, false, false)) {
                        deadline.expires_never();
                        co_await linger_close(socket);
                        co_return;
                    }
                    break;
                }
                if (deadline.expired()) {
                    auto res = http::Response::text(408, "Request body arrived too slowly");
                    if (co_await writer.response(res, false, false)) {
                        deadline.expires_never();
                        co_await linger_close(socket);
                        co_return;
                    }
                }
                break;
            }
            auto got = chunk.size() - parser.get().body().size;
            pace.received(got);
            if (!sink.append(std::string_view(chunk.data(), got))) {
                // The rest is not read: the answer goes out and the connection closes.
                keep_alive = false;
                break;
            }
            if (sink.wants_flush()) co_await util::blocking([&sink] { sink.flush(); });
        }
        if (body_failed) break;
        if (sink_slot) {
            auto& sink = *sink_slot;
            if (sink.spooling()) co_await util::blocking([&sink] { sink.flush(); });
            sink.finish(req.body);
        }

        bool head_only = req.method == "HEAD";
        auto res = co_await ctx.router->handle(req);
        if (!co_await writer.response(res, head_only, keep_alive)) break;
        if (!keep_alive) {
            deadline.expires_never();
            co_await linger_close(socket);
            co_return;
        }
    }
    error_code ec;
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace mirrowdale::server
