#include "services/task_queue/addon_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace mirrowdale::services::task_queue {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Target {
    std::string host;
    std::string port;
    std::string path;
};

std::expected<Target, std::string> parse_target(std::string_view base_url, std::string_view path) {
    constexpr std::string_view kScheme = "http://";
    if (!base_url.starts_with(kScheme)) return std::unexpected(fmt::format("unsupported URL: {}", base_url));
    base_url.remove_prefix(kScheme.size());
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    auto slash = base_url.find('/');
    std::string_view authority = base_url.substr(0, slash);
    std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : base_url.substr(slash);
    Target target;
    if (authority.starts_with('[')) {  // [::1]:port
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(fmt::format("invalid URL host: {}", authority));
        target.host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        target.port = authority.starts_with(':') ? std::string(authority.substr(1)) : "80";
    } else {
        auto colon = authority.rfind(':');
        target.host = authority.substr(0, colon);
        target.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
    }
    if (target.host.empty() || target.port.empty()) return std::unexpected(fmt::format("invalid URL: {}", base_url));
    target.path = fmt::format("{}{}", prefix, path);
    return target;
}

// The message of a failed step; a time-out reads as one whatever step it hit.
std::string describe(const boost::system::error_code& ec, std::chrono::seconds limit) {
    if (ec == beast::error::timeout) return fmt::format("timed out after {}s", limit.count());
    return ec.message();
}

}  // namespace

asio::awaitable<std::expected<HttpAnswer, std::string>> post_json(std::string base_url, std::string path,
                                                                 std::string body, std::chrono::seconds limit) {
    auto target = parse_target(base_url, path);
    if (!target) co_return std::unexpected(target.error());
    auto executor = co_await asio::this_coro::executor;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    beast::tcp_stream stream(executor);
    // One deadline for everything that follows: connecting, writing and reading the whole answer.
    stream.expires_after(limit);
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, token);
    if (resolve_ec) co_return std::unexpected(describe(resolve_ec, limit));
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, token);
    if (connect_ec) co_return std::unexpected(describe(connect_ec, limit));

    http::request<http::string_body> request{http::verb::post, target->path, 11};
    request.set(http::field::host, fmt::format("{}:{}", target->host, target->port));
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "close");
    request.body() = std::move(body);
    request.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, request, token);
    if (write_ec) co_return std::unexpected(describe(write_ec, limit));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, token);
    if (read_ec) co_return std::unexpected(describe(read_ec, limit));
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    auto& response = parser.get();
    HttpAnswer answer;
    answer.status = response.result_int();
    answer.status_line = fmt::format("{} {}", answer.status, std::string_view(http::obsolete_reason(response.result())));
    answer.body = std::move(response.body());
    (void)written, (void)read, (void)endpoint;
    co_return answer;
}

}  // namespace mirrowdale::services::task_queue
