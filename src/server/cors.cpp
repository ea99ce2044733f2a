/*
 * Decides which browser origins may read an answer and writes the CORS headers to match. The layer
 * works out one verdict per request, from the origin, the method and path, and the current port,
 * and uses it for a preflight's answer or for the one the next service returns. An origin passes
 * by exact match or, for a few requests, by the looser loopback rule. A refused origin does not
 * stop the request here: this layer just adds no allow-origin header.
 */
#include "server/cors.hpp"

#include <algorithm>
#include <string>

#include "server/auth/access_control.hpp"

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
        // The whole remainder is compared, so a longer host name with the same beginning fails.
        // With port 8080 only ":8080" passes; with port 80 both ":80" and nothing do.
        if (rest == own_port || (rest.empty() && port == 80)) return true;
    }
    return false;
}

namespace {

bool is_status_read(const http::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") && (req.path == "/api" || req.path == "/health");
}

// A POST, or the preflight of one.
bool is_post(const http::Request& req) {
    if (req.method == "POST") return true;
    return req.method == "OPTIONS" && req.headers.get("access-control-request-method") == "POST";
}

bool is_proof_step(const http::Request& req) {
    return is_post(req) && (req.path == "/api/device-pairing/exchange" || is_desktop_session_callback(req.path));
}

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
        if (!origin.starts_with(host)) continue;
        const auto rest = origin.substr(host.size());
        if (rest.empty()) return true;
        const auto digits = rest.substr(1);
        // Only a colon and one to five digits may follow the host: ":3000" passes, ":" and ":80/x"
        // do not.
        return rest.starts_with(':') && !digits.empty() && digits.size() <= 5 &&
               std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace

bool is_admitted_origin(const http::Request& req, std::string_view origin, std::uint16_t port) {
    if (is_allowed_origin(origin, port)) return true;
    return (is_status_read(req) || is_proof_step(req)) && is_loopback_origin(origin);
}

Middleware cors_layer(const std::atomic<std::uint16_t>& port) {
    return [&port](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        // A copy, because the value is used again after the wait on `next`, which may change the
        // request.
        std::string origin(req.headers.get("origin").value_or(""));
        bool admitted = is_admitted_origin(req, origin, port.load());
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
        // `set` replaces a value the inner service wrote, while `add` below keeps its own vary
        // fields.
        if (admitted) res.headers.set("access-control-allow-origin", origin);
        res.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
        res.headers.add("vary", std::string(kCorsVary));
        co_return res;
    };
}

}  // namespace mirrowdale::server
