// Forwarding of /remote.  What the local page sends is meant for this desktop, not for the remote
// server: its Authorization and Cookie headers and the hop-by-hop headers stay here, and the stored
// token is the only credential that goes out.  What the remote answers may not set cookies on this
// desktop's origin, so Set-Cookie is dropped on the way back.  The answer's body is streamed through
// as it arrives.  http:// and https:// bases; over TLS the remote's certificate must verify against
// the system's trust store and name the base's host, else the base fails like an unreachable one.
// A base that resolves only to addresses of this machine's own network interfaces fails the same
// way, before anything is sent.

#include "routes/remote/mod.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "routes/prelude.hpp"
#include "services/remote/remote_proxy.hpp"
#include "util/ip_address.hpp"
#include "util/log.hpp"
#include "util/outside_url.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::remote {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "mirrowdale_lib::server";
constexpr std::chrono::seconds kConnectLimit{5};
// How long a remote that took the connection may take to start its answer.
constexpr std::chrono::seconds kHeadLimit{120};
constexpr std::size_t kChunkBytes = 65'536;

// Request headers that never leave this desktop: the connection's own, and the page's
// credentials for this server.
constexpr std::array<std::string_view, 12> kKeptRequestHeaders = {
    "host",    "connection",        "keep-alive", "proxy-connection", "proxy-authorization", "te",
    "trailer", "transfer-encoding", "upgrade",    "content-length",   "authorization",       "cookie",
};
// Answer headers that are the remote connection's own, or would set state on this origin.
constexpr std::array<std::string_view, 10> kDroppedAnswerHeaders = {
    "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "te",
    "trailer",    "transfer-encoding", "upgrade",          "content-length",     "set-cookie",
};

bool listed(std::string_view name, auto& names) {
    for (auto n : names)
        if (http::iequals(n, name)) return true;
    return false;
}

// Names the Connection header marks as hop-by-hop for this one request.
bool named_by_connection(std::string_view name, const http::Request& req) {
    auto value = req.headers.get("connection");
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto token = rest.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (http::iequals(token, name)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

bool has_control(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

struct Base {
    std::string host;
    std::string port;
    std::string prefix;
    bool tls = false;
};

std::expected<Base, std::string> parse_base(std::string_view url) {
    Base base;
    std::string_view default_port = "80";
    if (url.starts_with("https://")) {
        base.tls = true;
        default_port = "443";
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return std::unexpected(std::string("unsupported or invalid URL"));
    }
    auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    base.prefix = slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid URL host"));
        base.host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        base.port = authority.starts_with(':') ? std::string(authority.substr(1)) : std::string(default_port);
    } else {
        auto colon = authority.rfind(':');
        base.host = authority.substr(0, colon);
        base.port =
            colon == std::string_view::npos ? std::string(default_port) : std::string(authority.substr(colon + 1));
    }
    if (base.host.empty() || base.port.empty()) return std::unexpected(std::string("invalid URL"));
    return base;
}

// What one forwarded request is made of, built once and used for both attempts.
struct Copies {
    std::string path;
    std::string query;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
    std::shared_ptr<const std::string> body;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One open exchange with the remote: its head has arrived, the body is read as the client takes it.
struct Exchange {
    std::shared_ptr<asio::ssl::context> tls_context;
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::array<char, kChunkBytes> chunk{};

    beast::tcp_stream& transport() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    // Runs `op` on the stream the HTTP messages go over.
    template <class Op>
    auto on_stream(Op&& op) {
        return tls ? op(*tls) : op(*plain);
    }
};

// The resolved addresses that may be another machine.  A remote server is never reached through
// an address of this machine's own network interfaces (read afresh for every request, so one
// gained while the program runs counts): the base comes from a pairing another machine
// delivered, and would otherwise send the page's requests, with the device token, to this
// machine's own services as if from the network.  Loopback is left open: it names this machine
// plainly, as for a second library run beside this one.
std::vector<tcp::endpoint> remote_endpoints(const tcp::resolver::results_type& resolved) {
    std::vector<tcp::endpoint> out;
    for (const auto& entry : resolved) {
        const auto address = util::unmapped_address(entry.endpoint().address());
        if (address.is_loopback() || !util::is_own_address(address)) out.push_back(entry.endpoint());
    }
    return out;
}

// A TLS client context that verifies the peer against the system's trust store (or the file the
// setting names instead).
std::expected<std::shared_ptr<asio::ssl::context>, std::string> verifying_context() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (auto ca = services::remote::remote_ca_file()) {
        context->load_verify_file(*ca, ec);
    } else {
        context->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected(fmt::format("TLS trust store: {}", ec.message()));
    context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec.message());
    return context;
}

asio::awaitable<std::expected<std::shared_ptr<Exchange>, std::string>> open_exchange(const std::string& base_url,
                                                                                     const Copies& copies) {
    CO_TRY(base, parse_base(base_url));
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<Exchange>();
    if (base.tls) {
        CO_TRY(context, verifying_context());
        exchange->tls_context = std::move(context);
        exchange->tls.emplace(executor, *exchange->tls_context);
        exchange->tls->set_verify_callback(asio::ssl::host_name_verification(base.host));
        boost::system::error_code not_ip;
        asio::ip::make_address(base.host, not_ip);
        if (not_ip && !SSL_set_tlsext_host_name(exchange->tls->native_handle(), base.host.c_str())) {
            co_return std::unexpected(std::string("TLS: cannot set the server name"));
        }
    } else {
        exchange->plain.emplace(executor);
    }
    exchange->transport().expires_after(kConnectLimit);
    tcp::resolver resolver(executor);
    auto [resolve_ec, resolved] = co_await resolver.async_resolve(base.host, base.port, token);
    if (resolve_ec) co_return std::unexpected(resolve_ec.message());
    auto endpoints = remote_endpoints(resolved);
    if (endpoints.empty()) co_return std::unexpected(fmt::format("{} is an address of this computer", base.host));
    auto [connect_ec, connected] = co_await exchange->transport().async_connect(endpoints, token);
    if (connect_ec) co_return std::unexpected(connect_ec.message());
    (void)connected;
    if (exchange->tls) {
        auto [handshake_ec] = co_await exchange->tls->async_handshake(asio::ssl::stream_base::client, token);
        if (handshake_ec) co_return std::unexpected(fmt::format("TLS handshake: {}", handshake_ec.message()));
    }

    bhttp::request<bhttp::string_body> message;
    message.method_string(copies.method);
    message.target(base.prefix + copies.path + copies.query);
    message.version(11);
    const bool default_port = base.port == (base.tls ? "443" : "80");
    const std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    message.set(bhttp::field::host, default_port ? host : fmt::format("{}:{}", host, base.port));
    for (const auto& [name, value] : copies.headers) message.insert(name, value);
    if (copies.token) message.set(bhttp::field::authorization, "Bearer " + *copies.token);
    message.set(bhttp::field::connection, "close");
    if (!copies.body->empty()) message.body() = *copies.body;
    message.prepare_payload();

    exchange->transport().expires_after(kHeadLimit);
    auto [write_ec, written] =
        co_await exchange->on_stream([&](auto& stream) { return bhttp::async_write(stream, message, token); });
    if (write_ec) co_return std::unexpected(write_ec.message());
    (void)written;
    exchange->parser.body_limit(boost::none);
    exchange->parser.header_limit(1 << 20);
    if (copies.method == "HEAD") exchange->parser.skip(true);
    auto [head_ec, head_read] = co_await exchange->on_stream(
        [&](auto& stream) { return bhttp::async_read_header(stream, exchange->buffer, exchange->parser, token); });
    if (head_ec) co_return std::unexpected(head_ec.message());
    (void)head_read;
    exchange->transport().expires_never();
    co_return exchange;
}

http::Response passed_back(std::shared_ptr<Exchange> exchange) {
    const auto& head = exchange->parser.get();
    http::Response response;
    const unsigned status = head.result_int();
    response.status = status >= 100 && status <= 999 ? status : 502;
    for (const auto& field : head) {
        std::string name(field.name_string());
        std::string value(field.value());
        if (listed(name, kDroppedAnswerHeaders) || has_control(value)) continue;
        response.headers.set(std::move(name), std::move(value));
    }
    if (exchange->parser.is_done()) {
        response.body = std::string();
        return response;
    }
    response.body = http::ChunkStream{[exchange]() -> asio::awaitable<std::optional<std::string>> {
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        while (!exchange->parser.is_done()) {
            auto& body = exchange->parser.get().body();
            body.data = exchange->chunk.data();
            body.size = exchange->chunk.size();
            auto [ec, n] = co_await exchange->on_stream(
                [&](auto& stream) { return bhttp::async_read(stream, exchange->buffer, exchange->parser, token); });
            (void)n;
            if (ec == bhttp::error::need_buffer) ec = {};
            // A remote that breaks off breaks off the transfer to the client as well.
            if (ec) throw boost::system::system_error(ec);
            const std::size_t got = exchange->chunk.size() - exchange->parser.get().body().size;
            if (got > 0) co_return std::string(exchange->chunk.data(), got);
        }
        co_return std::nullopt;
    }};
    return response;
}

http::Response plain(unsigned status, std::string text) {
    http::Response response;
    response.status = status;
    response.headers.set("content-type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    return response;
}

// The base and path of a target, for log lines: the query (which may carry tokens) never.
std::string shown_target(const std::string& base, const Copies& copies) { return base + copies.path; }

}  // namespace

asio::awaitable<http::Response> proxy_to_remote_server(http::Request& req, state::AppState& state) {
    auto config = state->remote_proxy->get();
    if (!config) co_return plain(502, "No remote server configured");
    if (req.body.over_limit || req.body.spooled) {
        co_return plain(400, "Failed to read request body: length limit exceeded");
    }

    Copies copies;
    copies.path = req.path.empty() ? "/" : req.path;
    copies.query = req.has_query ? "?" + req.raw_query : std::string();
    copies.method = req.method;
    for (const auto& [name, value] : req.headers) {
        if (listed(name, kKeptRequestHeaders) || named_by_connection(name, req) || has_control(value)) continue;
        copies.headers.emplace_back(name, value);
    }
    copies.token = config->token;
    copies.body = std::make_shared<const std::string>(std::move(req.body.bytes));

    auto primary = co_await open_exchange(config->url, copies);
    if (primary) co_return passed_back(std::move(*primary));
    util::log::warn(kLogTarget, "[Proxy] Primary {} failed: {}", shown_target(config->url, copies), primary.error());
    if (!config->fallback_url) co_return plain(502, fmt::format("Proxy error: {}", primary.error()));

    auto fallback = co_await open_exchange(*config->fallback_url, copies);
    if (fallback) {
        util::log::info(kLogTarget, "[Proxy] Recovered via fallback {}", shown_target(*config->fallback_url, copies));
        co_return passed_back(std::move(*fallback));
    }
    util::log::error(kLogTarget, "[Proxy] Fallback {} also failed: {}", shown_target(*config->fallback_url, copies),
                     fallback.error());
    co_return plain(502, fmt::format("Proxy error (primary + fallback): {} / {}", primary.error(), fallback.error()));
}

}  // namespace mirrowdale::routes::remote
