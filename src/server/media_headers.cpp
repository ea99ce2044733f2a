#include "server/media_headers.hpp"

#include <string>
#include <string_view>

namespace mirrowdale::server {

namespace {

// The media type without its parameters and the blanks around it.
std::string_view media_type_of(std::string_view content_type) {
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return type;
}

// Whether `type` is `family` followed by a subtype, in any case.
bool of_family(std::string_view type, std::string_view family) {
    return type.size() > family.size() && http::iequals(type.substr(0, family.size()), family);
}

// Error answers are the server's own text, not media: they are shown, not saved.
bool carries_media(const http::Response& response) {
    return response.status >= 200 && response.status < 300 && response.status != 204;
}

}  // namespace

bool is_inert_media_type(std::string_view content_type) {
    auto type = media_type_of(content_type);
    if (of_family(type, "image/")) return !http::iequals(type, "image/svg+xml");
    return of_family(type, "audio/") || of_family(type, "video/");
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
