#pragma once
// The cross-origin policy of the API: which browser origins may read its answers, and the layer
// that answers every OPTIONS request itself and marks other answers for admitted origins.

#include <array>
#include <string_view>

#include "server/service.hpp"

namespace mirrowdale::server {

// The origins under which the desktop shell's webview shows the embedded web interface: its own
// URI scheme with the host localhost, and the http and https origins of its reserved host name.
inline constexpr std::array<std::string_view, 3> kWebviewOrigins{
    "mirrowdale://localhost", "http://mirrowdale.localhost", "https://mirrowdale.localhost"};

// True for the loopback origins over plain HTTP (any port) and the webview's origins; the value is
// compared byte for byte and must be visible ASCII or tabs.
bool is_allowed_origin(std::string_view origin);

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "authorization,content-type,range,accept,x-mirrowdale-pairing-secret";
inline constexpr std::string_view kCorsExposeHeaders = "content-range,content-length,accept-ranges";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

Middleware cors_layer();

}  // namespace mirrowdale::server
