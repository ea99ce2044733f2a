#include "server/cors.hpp"

#include <algorithm>

namespace mirrowdale::server {

bool is_allowed_origin(std::string_view origin) {
    if (origin.empty()) return false;
    auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
    if (!std::all_of(origin.begin(), origin.end(), visible)) return false;
    if (origin == "http://localhost" || origin == "http://127.0.0.1") return true;
    if (std::find(kWebviewOrigins.begin(), kWebviewOrigins.end(), origin) != kWebviewOrigins.end()) return true;
    return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

Middleware cors_layer() {
    return [](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        std::string origin(req.headers.get("origin").value_or(""));
        bool admitted = is_allowed_origin(origin);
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
