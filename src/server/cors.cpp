#include "server/cors.hpp"

#include <algorithm>
#include <string>

namespace mirrowdale::server {

bool is_allowed_origin(std::string_view origin, std::uint16_t port) {
    if (origin.empty()) return false;
    auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
    if (!std::all_of(origin.begin(), origin.end(), visible)) return false;
    if (std::find(kWebviewOrigins.begin(), kWebviewOrigins.end(), origin) != kWebviewOrigins.end()) return true;
    if (port == 0) return false;
    const std::string own_port = ":" + std::to_string(port);
    for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
        if (!origin.starts_with(host)) continue;
        const auto rest = origin.substr(host.size());
        if (rest == own_port || (rest.empty() && port == 80)) return true;
    }
    return false;
}

namespace {

// The status answers say only that a server runs here: a page of this machine on any port (the
// interface of another server, testing a connection to this one) may read them.
bool is_status_read(const http::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") && (req.path == "/api" || req.path == "/health");
}

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
        if (!origin.starts_with(host)) continue;
        const auto rest = origin.substr(host.size());
        if (rest.empty()) return true;
        const auto digits = rest.substr(1);
        return rest.starts_with(':') && !digits.empty() && digits.size() <= 5 &&
               std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace

Middleware cors_layer(const std::atomic<std::uint16_t>& port) {
    return [&port](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        std::string origin(req.headers.get("origin").value_or(""));
        bool admitted = is_allowed_origin(origin, port.load()) || (is_status_read(req) && is_loopback_origin(origin));
        if (req.method == "OPTIONS") {
            // Preflights never reach access control or a handler.
            auto res = http::Response::empty(200);
            if (admitted) res.headers.add("access-control-allow-origin", origin);
            res.headers.add("access-control-allow-methods", std::string(kCorsAllowMethods));
            res.headers.add("access-control-allow-headers", std::string(kCorsAllowHeaders));
            res.headers.add("vary", std::string(kCorsVary));
            co_return res;
        }
        auto res = co_await next(req);
        if (admitted) res.headers.set("access-control-allow-origin", origin);
        res.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
        res.headers.add("vary", std::string(kCorsVary));
        co_return res;
    };
}

}  // namespace mirrowdale::server
