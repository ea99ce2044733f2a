#pragma once
// The router's own layers besides CORS: the header rules of API answers, the guard that keeps
// other sites from borrowing this machine's trust (DNS rebinding, cross-site writes), and the
// stand-in used where no access control has been plugged in.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/service.hpp"

namespace mirrowdale::server {

// Sets each of `defaults`, in order, on the answer unless the handler set its own: one layer for
// all of them, so an answer passes one frame rather than one per header.
Middleware default_header_layer(std::vector<http::Headers::Entry> defaults);

// The headers of the web interface's pages (an answer of type text/html): the window's
// content-security policy `policy`, which forbids framing by any site and runs only the
// interface's own scripts, and `x-frame-options: DENY` for browsers that do not read the policy's
// `frame-ancestors`.  A page framed by another site would run with the trust the host machine's
// requests enjoy.  A header the inner service set stays.
Middleware page_header_layer(std::string policy);

// The window's policy for a page, with the hashes of the page's inline scripts added to its
// script sources, as the window answers it.
std::string page_policy(std::string_view html);

// JSON refusal in the form of the access-control layer: {"detail": ..., "error": ...}.
http::Response refusal_response(unsigned status, std::string_view error, std::string_view detail);

inline constexpr std::string_view kForbiddenHostError = "Host not allowed";
inline constexpr std::string_view kForbiddenHostDetail =
    "Requests from this machine must address the server as 127.0.0.1, localhost or [::1].";
inline constexpr std::string_view kForbiddenOriginError = "Origin not allowed";
inline constexpr std::string_view kForbiddenOriginDetail =
    "Requests that change state are accepted only from the web interface's own origins.";

// The names under which this machine may address the server besides the loopback ones: its host
// name and its local-network addresses, admitted only while local-network access is on.
std::vector<std::string> machine_host_names();

// Refuses with 403:
//  - a request from the host machine whose Host names neither a loopback name with the server's
//    port nor one of `extra_names`: a page of another site that rebinds its name to 127.0.0.1
//    would otherwise inherit the trust the host machine enjoys;
//  - a state-changing request whose Origin is present, is not an admitted origin and is not the
//    server's own origin as the request addressed it.
// `port` is read per request: it is the bound port, known only once the listener exists.
Middleware host_guard_layer(const std::atomic<std::uint16_t>& port, std::vector<std::string> extra_names);

// Used where no access control is plugged in: the host machine passes, every other client is
// refused with 401.  Access control proper replaces it.
Middleware localhost_only_layer();

bool is_loopback_peer(const http::Request& req);

}  // namespace mirrowdale::server
