#include "server/media_headers.hpp"

#include <string>

#include "util/ascii_text.hpp"

namespace mirrowdale::server {

namespace {

std::string lower_media_type(std::string_view content_type) {
    auto end = content_type.find(';');
    auto type = content_type.substr(0, end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return util::ascii_lower(type);
}

// Error answers are the server's own text, not media: they are shown, not saved.
bool carries_media(const http::Response& response) {
    return response.status >= 200 && response.status < 300 && response.status != 204;
}

}  // namespace

bool is_inert_media_type(std::string_view content_type) {
    auto type = lower_media_type(content_type);
    if (type.starts_with("image/")) return type != "image/svg+xml" && type.size() > 6;
    return (type.starts_with("audio/") && type.size() > 6) || (type.starts_with("video/") && type.size() > 6);
}

void add_media_headers(http::Response& response) {
    response.headers.set("x-content-type-options", "nosniff");
    response.headers.set("content-security-policy", std::string(kMediaContentSecurityPolicy));
    if (!carries_media(response)) return;
    auto type = response.headers.get("content-type");
    if (!type || !is_inert_media_type(*type)) response.headers.set("content-disposition", "attachment");
}

Middleware media_header_layer() {
    return [](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        auto res = co_await next(req);
        add_media_headers(res);
        co_return res;
    };
}

}  // namespace mirrowdale::server
