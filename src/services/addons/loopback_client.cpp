/*
 * Sends plain HTTP/1.1 requests and returns either the whole answer or a stream of body pieces.
 * loopback_request and loopback_stream both go through send, which parses the base URL, connects
 * and writes the request, then hands over the open connection. The time limit is one deadline set
 * before connecting, not renewed per step; the whole-answer form keeps it to the end of the body,
 * the stream form drops it after the headers. Failures come back as text, not as exceptions from
 * the network calls.
 */
#include "services/addons/loopback_client.hpp"
#include "util/try.hpp"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace mirrowdale::services::addons {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// host is kept without IPv6 brackets, as the resolver needs it; prefix is the base URL's path
// without a trailing slash, or empty.
struct Endpoint {
    std::string host;
    std::string port;
    std::string prefix;
};

// After the scheme, localhost:8000/api/ gives host localhost, port 8000 and prefix /api. Trailing
// slashes are cut so that a target starting with a slash does not produce a double one.
std::expected<Endpoint, std::string> parse_base(std::string_view base_url) {
    constexpr std::string_view kScheme = "http://";
    if (!base_url.starts_with(kScheme)) return std::unexpected(fmt::format("unsupported URL: {}", base_url));
    base_url.remove_prefix(kScheme.size());
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    auto slash = base_url.find('/');
    std::string_view authority = base_url.substr(0, slash);
    Endpoint endpoint;
    endpoint.prefix = slash == std::string_view::npos ? std::string() : std::string(base_url.substr(slash));
    if (authority.starts_with('[')) {  // [::1]:port
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(fmt::format("invalid URL host: {}", authority));
        // For [::1]:8000 the bracket closes at 4, so three characters from 1 give ::1 and the
        // remaining :8000 gives the port. Brackets are handled apart because the address itself
        // contains colons.
        endpoint.host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        endpoint.port = authority.starts_with(':') ? std::string(authority.substr(1)) : "80";
    } else {
        auto colon = authority.rfind(':');
        endpoint.host = authority.substr(0, colon);
        // No colon means port 80, while a colon with nothing after it leaves the port empty and is
        // rejected below.
        endpoint.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
    }
    if (endpoint.host.empty() || endpoint.port.empty()) return std::unexpected(fmt::format("invalid URL: {}", base_url));
    return endpoint;
}

// A limit of 30000 ms reads "timed out after 30s", one of 1500 ms "timed out after 1500ms". Other
// errors keep the system's text.
std::string describe(const boost::system::error_code& ec, std::optional<std::chrono::milliseconds> limit) {
    if (ec == beast::error::timeout && limit) {
        auto ms = limit->count();
        return ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000) : fmt::format("timed out after {}ms", ms);
    }
    return ec.message();
}

struct Connected {
    beast::tcp_stream stream;
    Endpoint endpoint;
};

// Connects and writes the request; the stream keeps the request's limit.
asio::awaitable<std::expected<std::unique_ptr<Connected>, std::string>> send(LoopbackRequest& request) {
    // The request is held by reference across suspensions, so the caller must keep it alive until
    // this finishes. Its body is moved out, so one request object can be sent once.
    CO_TRY(endpoint, parse_base(request.base_url));
    auto executor = co_await asio::this_coro::executor;
    // as_tuple makes each operation return its error code as a value where it would otherwise
    // throw.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    const auto limit = request.limit;
    auto connected = std::make_unique<Connected>(Connected{beast::tcp_stream(executor), std::move(endpoint)});
    auto& stream = connected->stream;
    if (limit) stream.expires_after(*limit);
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(connected->endpoint.host, connected->endpoint.port, token);
    if (resolve_ec) co_return std::unexpected(describe(resolve_ec, limit));
    auto [connect_ec, peer] = co_await stream.async_connect(endpoints, token);
    if (connect_ec) co_return std::unexpected(describe(connect_ec, limit));

    bhttp::request<bhttp::string_body> message;
    message.method_string(request.method);
    message.target(connected->endpoint.prefix + request.target);
    message.version(11);
    message.set(bhttp::field::host, fmt::format("{}:{}", connected->endpoint.host, connected->endpoint.port));
    // set replaces a field of the same name, so a caller's header can override Host, but not
    // Connection, which is set afterwards.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.set(bhttp::field::connection, "close");
    if (request.body) {
        message.body() = std::move(*request.body);
        // Derives the length header from the body, so it must follow the assignment above.
        message.prepare_payload();
    }
    auto [write_ec, written] = co_await bhttp::async_write(stream, message, token);
    if (write_ec) co_return std::unexpected(describe(write_ec, limit));
    (void)peer, (void)written;
    co_return std::move(connected);
}

// What a streamed answer holds while its body is read.
struct StreamState {
    std::unique_ptr<Connected> connection;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::array<char, 16384> bytes{};
    bool failed = false;
};

// Returns up to 16384 bytes per call. An empty optional ends the stream, both after the last byte
// and after a read error. Calls must not overlap, because they share one parser and buffer.
asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<StreamState> state) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    while (!state->failed && !state->parser.is_done()) {
        auto& body = state->parser.get().body();
        body.data = state->bytes.data();
        body.size = state->bytes.size();
        auto [ec, n] = co_await bhttp::async_read_some(state->connection->stream, state->buffer, state->parser, token);
        (void)n;
        // need_buffer only says that the supplied space is full, so reading can go on with the
        // next call.
        if (ec && ec != bhttp::error::need_buffer) state->failed = true;
        // The parser leaves the unused room in size: with 384 left, 16384 - 384 = 16000 bytes
        // arrived. Bytes read before an error are still delivered; zero bytes lead to another read
        // or to the end.
        const auto got = state->bytes.size() - state->parser.get().body().size;
        if (got > 0) co_return std::string(state->bytes.data(), got);
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<LoopbackStream, std::string>> loopback_stream(LoopbackRequest request) {
    CO_TRY(connected, co_await send(request));
    auto state = std::make_shared<StreamState>();
    state->connection = std::move(connected);
    // Lifts Beast's default body limit, which would cut off long answers; headers may take up to 1
    // MiB.
    state->parser.body_limit(boost::none);
    state->parser.header_limit(1 << 20);
    auto [head_ec, head_read] = co_await bhttp::async_read_header(state->connection->stream, state->buffer,
                                                                  state->parser, asio::as_tuple(asio::use_awaitable));
    if (head_ec) co_return std::unexpected(describe(head_ec, request.limit));
    (void)head_read;
    // From here the stream may stay quiet or run for as long as it likes; the request's limit
    // covered the part up to the headers.
    state->connection->stream.expires_never();
    LoopbackStream answer;
    answer.status = state->parser.get().result_int();
    for (const auto& field : state->parser.get()) answer.headers.emplace_back(field.name_string(), field.value());
    answer.next = [state]() { return next_piece(state); };
    co_return answer;
}

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> LoopbackAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

std::string safe_content_type(const LoopbackAnswer& answer) {
    auto type = answer.header("content-type");
    if (!type) return "application/octet-stream";
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and be
    // judged by the wrong bound. Tab and 0x20 to 0x7E pass; a line break or a non-ASCII byte gives
    // the fallback type.
    for (unsigned char c : *type)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return "application/octet-stream";
    return *type;
}

asio::awaitable<std::expected<LoopbackAnswer, std::string>> loopback_request(LoopbackRequest request) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    const auto limit = request.limit;
    CO_TRY(connected, co_await send(request));
    auto& stream = connected->stream;

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    auto [head_ec, head_read] = co_await bhttp::async_read_header(stream, buffer, parser, token);
    if (head_ec) co_return std::unexpected(describe(head_ec, limit));
    auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, token);
    // The prefix tells a failure in the middle of the body from one before the headers were
    // complete.
    if (read_ec) co_return std::unexpected("body: " + describe(read_ec, limit));
    boost::system::error_code ignored;
    // The answer is already complete, so an error while closing has no bearing on the result.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    auto& response = parser.get();
    LoopbackAnswer answer;
    answer.status = response.result_int();
    // The phrase is looked up from the code, as in "404 Not Found", so the server's own wording
    // does not appear.
    answer.status_line =
        fmt::format("{} {}", answer.status, std::string_view(bhttp::obsolete_reason(response.result())));
    for (const auto& field : response) answer.headers.emplace_back(field.name_string(), field.value());
    answer.body = std::move(response.body());
    (void)head_read, (void)read;
    co_return answer;
}

}  // namespace mirrowdale::services::addons
