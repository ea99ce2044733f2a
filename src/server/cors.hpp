#pragma once
// The cross-origin policy of the API: which browser origins may read its answers, and the layer
// that answers every OPTIONS request itself and marks other answers for admitted origins.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "server/service.hpp"

namespace mirrowdale::server {

// The origins under which the desktop shell's webview shows the embedded web interface: its own
// URI scheme with the host localhost, and the http and https origins of its reserved host name.
inline constexpr std::array<std::string_view, 3> kWebviewOrigins{
    "mirrowdale://localhost", "http://mirrowdale.localhost", "https://mirrowdale.localhost"};

// True for the server's own origins — plain HTTP to `port`, the port it is bound to, under
// localhost or 127.0.0.1 (an origin without a port is port 80) — and the webview's origins; the
// value is compared byte for byte and must be visible ASCII or tabs.  A page served on any other
// local port is another program's (a dev server, a notebook, a file server): it is not admitted,
// or it could read and change what the host machine may without a token.
bool is_allowed_origin(std::string_view origin, std::uint16_t port);

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "authorization,content-type,range,accept,x-mirrowdale-pairing-secret";
inline constexpr std::string_view kCorsExposeHeaders = "content-range,content-length,accept-ranges";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// Whether the request's origin is let in: one `is_allowed_origin` admits, or a page of this
// machine on any port for what carries no authority of the host's: the status answers, which
// tell only that a server runs here, and the pairing steps whose own one-time proof is the whole
// permission (a grant's exchange and the desktop-session callbacks, which another server's
// interface calls by design).
bool is_admitted_origin(const http::Request& req, std::string_view origin, std::uint16_t port);

// `port` is read per request: it is the bound port, known only once the listener exists.
Middleware cors_layer(const std::atomic<std::uint16_t>& port);

}  // namespace mirrowdale::server
