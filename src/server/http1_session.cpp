// One HTTP/1.1 connection: requests are read one after the other (pipelined ones included) with
// Beast's parser, each is handed to the router, and its answer is written before the next is read.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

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

// The connection's own fields, which the session writes itself; told apart by length first, as
// the answer's other fields mostly differ from them in that already.
bool is_hop_header(std::string_view name) {
    switch (name.size()) {
        case 10:
            return http::iequals(name, "connection") || http::iequals(name, "keep-alive");
        case 14:
            return http::iequals(name, "content-length");
        case 17:
            return http::iequals(name, "transfer-encoding");
        default:
            return false;
    }
}

// Writes pieces into room made beforehand: a head is a few dozen short pieces, each of which
// would otherwise pay an append's checks.
class HeadWriter {
public:
    explicit HeadWriter(char* at) : at_(at) {}
    HeadWriter& operator<<(std::string_view piece) {
        std::memcpy(at_, piece.data(), piece.size());
        at_ += piece.size();
        return *this;
    }
    HeadWriter& operator<<(std::uint64_t number) {
        at_ = std::to_chars(at_, at_ + 20, number).ptr;
        return *this;
    }
    char* end() const { return at_; }

private:
    char* at_;
};

// The room a head's fixed lines take at most besides its fields: the status line (the longest
// reason is below 40 characters), the date, the length and the connection's close.
constexpr std::size_t kHeadLinesRoom = 256;

// Written into the connection's own buffer, which keeps its room from one answer to the next.
void head_block(const http::Response& res, bool keep_alive, std::string& out) {
    bool dated = false;
    std::size_t room = kHeadLinesRoom;
    for (const auto& [name, value] : res.headers) {
        dated = dated || (name.size() == 4 && http::iequals(name, "date"));  // its own, sent or not
        room += name.size() + value.size() + 4;
    }
    out.resize(room);
    HeadWriter head(out.data());
    if (res.status == 200) {
        head << "HTTP/1.1 200 OK\r\n";
    } else {
        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
        head << "HTTP/1.1 " << std::uint64_t{res.status} << " " << std::string_view(reason.data(), reason.size())
             << "\r\n";
    }
    for (const auto& [name, value] : res.headers) {
        // A value that would split the header block is dropped rather than sent.
        if (is_hop_header(name) || !header_safe(name) || !header_safe(value)) continue;
        head << name << ": " << value << "\r\n";
    }
    if (!dated) head << "date: " << current_http_date() << "\r\n";
    if (std::holds_alternative<http::ChunkStream>(res.body)) {
        head << "transfer-encoding: chunked\r\n";
    } else if (auto length = res.content_length(); length && status_has_body(res.status)) {
        head << "content-length: " << *length << "\r\n";
    }
    if (!keep_alive) head << "connection: close\r\n";
    head << "\r\n";
    out.resize(static_cast<std::size_t>(head.end() - out.data()));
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

// Reads the header of the next request into `parser`: parsed straight from what the buffer
// holds, and read from the socket only while bytes are missing, so a request that arrived whole
// (or pipelined behind the last) costs no round through the runtime. Once it has to wait, the
// rest of the header must arrive within `limit`. The errors are Beast's own: end_of_stream when
// the client closed between requests, partial_message when it closed within one.
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Line breaks of a head that the parser would wait past or take as they stand: a line ended by
// LF alone (the head never ends for the parser, and the client would wait for the header's time
// limit) and a field folded onto the next line (obs-fold), which a proxy in front may read another
// way. Both are refused at once. `bytes` is the rest of the head: from its start, or from its
// first field once the parser has taken the request line (`line_taken`: it has begun the head).
error_code line_break_fault(std::string_view bytes, bool line_taken) {
    auto folded = [](char c) { return c == ' ' || c == '\t'; };
    if (line_taken && !bytes.empty() && folded(bytes.front())) return bhttp::error::bad_value;
    for (auto at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at == 0 || bytes[at - 1] != '\r') return bhttp::error::bad_line_ending;
        if (at + 1 == bytes.size()) break;
        if (folded(bytes[at + 1])) return bhttp::error::bad_value;
        if (bytes[at + 1] == '\r') break;  // the empty line that ends the head
    }
    return {};
}

// Parses what the buffer holds into `parser`: true once the header is done or has failed (`ec`).
bool parse_buffered(beast::flat_buffer& buffer, RequestParser& parser, error_code& ec) {
    if (buffer.size() == 0) return false;
    ec = line_break_fault(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                          parser.got_some());
    if (ec) return true;
    buffer.consume(parser.put(buffer.data(), ec));
    if (parser.is_header_done()) return true;
    if (ec == bhttp::error::need_more) ec = {};
    return static_cast<bool>(ec);
}

asio::awaitable<error_code> read_header(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                        RequestParser& parser, SocketDeadline& deadline,
                                        std::chrono::milliseconds limit) {
    bool timed = false;
    while (true) {
        if (error_code ec; parse_buffered(buffer, parser, ec)) co_return ec;
        if (!timed) deadline.expires_after(limit), timed = true;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(16'384), kTuple);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code eof;
            parser.put_eof(eof);
            co_return eof ? eof : error_code(bhttp::error::partial_message);
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

struct Writer {
    asio::ip::tcp::socket& socket;
    SocketDeadline& deadline;
    const ServerOptions& options;
    std::string head{};
    std::size_t sent = 0;  // of the head and a body in memory, by `start`

    // Written at once where the socket takes them; only a full socket waits (see send_buffers).
    asio::awaitable<bool> bytes(std::string_view a, std::string_view b = {}) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
        co_return !co_await send_buffers(socket, buffers, deadline, options.idle_timeout);
    }

    asio::awaitable<bool> chunks(http::ChunkStream& source) {
        while (true) {
            deadline.expires_never();
            auto chunk = co_await source.next();
            if (!chunk) break;
            if (chunk->empty()) continue;
            auto frame = fmt::format("{:x}\r\n", chunk->size());
            std::array<asio::const_buffer, 3> buffers{asio::buffer(frame), asio::buffer(*chunk), asio::buffer("\r\n", 2)};
            if (co_await send_buffers(socket, buffers, deadline, options.idle_timeout)) co_return false;
        }
        co_return co_await bytes("0\r\n\r\n");
    }

    // The body as it lies in memory, empty when it is not to be sent; nothing for a file or stream.
    static std::optional<std::string_view> memory_body(const http::Response& res, bool body) {
        if (auto* text = std::get_if<std::string>(&res.body)) return body ? std::string_view(*text) : "";
        if (auto* shared = std::get_if<http::SharedBytes>(&res.body))
            return body && shared->bytes ? std::string_view(*shared->bytes) : "";
        return std::nullopt;
    }

    enum class Start { Done, Rest, Broken };
    // Starts an answer without a coroutine: its head and, for a body held in memory, the body,
    // as far as the socket takes them at once, which is the whole answer for most. Rest: what is
    // left (a wait for room, a file, a stream) is for `rest`.
    Start start(const http::Response& res, bool head_only, bool keep_alive) {
        head_block(res, keep_alive, head);
        sent = 0;
        auto payload = memory_body(res, !head_only && status_has_body(res.status));
        if (!payload) return Start::Rest;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(*payload)};
        auto now = send_at_once(socket, buffers);
        sent = now.bytes;
        if (!now.error) return Start::Done;
        return now.error == asio::error::would_block ? Start::Rest : Start::Broken;
    }

    // The rest of the answer `start` began. The answer holds its bytes until they are written.
    asio::awaitable<bool> rest(http::Response& res, bool head_only) {
        bool body = !head_only && status_has_body(res.status);
        if (auto payload = memory_body(res, body)) {
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(*payload)};
            co_return !co_await send_buffers(socket, buffers, deadline, options.idle_timeout, false, sent);
        }
        if (auto* file = std::get_if<http::FileRegion>(&res.body)) {
            // The header leaves in the same segments as the file's first bytes. A file that ends
            // early fails the answer, and so the connection: the client, short of the length it
            // was told, knows the answer is incomplete.
            if (!body) co_return co_await bytes(head);
            co_return !co_await send_file_region(socket, head, *file, deadline, options.idle_timeout);
        }
        if (!co_await bytes(head)) co_return false;
        if (!body) co_return true;
        co_return co_await chunks(std::get<http::ChunkStream>(res.body));
    }

    asio::awaitable<bool> response(http::Response& res, bool head_only, bool keep_alive) {
        switch (start(res, head_only, keep_alive)) {
            case Start::Done:
                co_return true;
            case Start::Broken:
                co_return false;
            case Start::Rest:
                break;
        }
        co_return co_await rest(res, head_only);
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
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        // A header that arrived whole is parsed here, without a coroutine of its own.
        error_code hec;
        if (!parse_buffered(buffer, parser, hec))
            hec = co_await read_header(socket, buffer, parser, deadline, options.header_read_timeout);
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
        std::optional<BodyAllowance> allowance;  // given back once the request is answered
        http::Request req;
        req.peer = peer;
        auto fault = read_request_head(parser.get(), parser.chunked(), req);
        bool keep_alive = parser.get().keep_alive();
        if (fault != HeadFault::None) {
            auto res = http::Response::text(400, std::string(head_fault_text(fault)));
            co_await writer.response(res, false, false);
            break;
        }

        // The door: a request with a body is let in, and its body held to the route's rules, on its
        // head alone. What is refused here has no byte of its body read (nor a `100 Continue`).
        std::optional<BodySink> sink_slot;
        if (!parser.is_done()) {
            std::optional<http::Response> refusal = co_await ctx.router->admit(req);
            const auto route = ctx.router->body_options(req);
            const auto declared = parser.content_length();
            if (!refusal && declared && *declared > BodySink::limit_for(route, req.headers, options)) {
                // Longer than the route keeps: the handler answers as for any body over its limit,
                // and the connection closes rather than read it.
                req.body.over_limit = true;
                keep_alive = false;
            } else if (!refusal) {
                allowance.emplace(*slot);
                if (declared && !allowance->cover(*declared)) refusal = bodies_in_flight_response();
            }
            if (refusal) {
                if (co_await writer.response(*refusal, false, false)) {
                    deadline.expires_never();
                    co_await linger_close(socket);
                    co_return;
                }
                break;
            }
            if (!req.body.over_limit) {
                if (auto expect = req.headers.get("expect"); expect && http::iequals(*expect, "100-continue"))
                    if (!co_await writer.bytes("HTTP/1.1 100 Continue\r\n\r\n")) break;
                sink_slot.emplace(route, req.headers, options, &*allowance);
            }
        }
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
        // Most answers leave whole before the coroutine would have to wait for anything.
        const auto started = writer.start(res, head_only, keep_alive);
        if (started == Writer::Start::Broken) break;
        if (started == Writer::Start::Rest && !co_await writer.rest(res, head_only)) break;
        // Answered: its body (and its upload file) no longer counts against its address.
        req.body = {};
        allowance.reset();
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
