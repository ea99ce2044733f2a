/*
 * Wraps request handling in layers that either add headers to a finished answer or refuse a
 * request before the inner service sees it. The header layers await the next service first, then
 * fill in what the answer lacks; the guards return a JSON refusal, or pass on the next service's
 * awaitable unchanged. Both guards rely on the peer address of the connection to tell the host
 * machine from other clients, and the host guard also compares the Host and Origin headers with
 * the server's port and names.
 */
#include "server/layers.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "config/script_hashes.hpp"
#include "server/auth/client_zone.hpp"
#include "server/cors.hpp"
#include "util/ip_address.hpp"

namespace mirrowdale::server {

Middleware default_header_layer(std::vector<http::Headers::Entry> defaults) {
    return
        [defaults = std::move(defaults)](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
            auto res = co_await next(req);
            // The check runs after the handler, so its own headers win. If a name occurs twice in
            // the defaults, the first entry wins too.
            for (const auto& [name, value] : defaults)
                if (!res.headers.contains(name)) res.headers.add(name, value);
            co_return res;
        };
}

Middleware page_header_layer(std::string policy) {
    return [policy = std::move(policy)](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        auto res = co_await next(req);
        const auto type = res.headers.get("content-type");
        // A prefix match, so "text/html; charset=utf-8" counts as a page. An answer without a
        // content type passes unchanged.
        if (type && type->starts_with("text/html")) {
            if (!res.headers.contains("content-security-policy")) res.headers.add("content-security-policy", policy);
            if (!res.headers.contains("x-frame-options")) res.headers.add("x-frame-options", "DENY");
        }
        co_return res;
    };
}

std::string page_policy(std::string_view html) {
    std::vector<std::string> hashes;
    // A hash covers a script's exact text, so the policy must be computed from the HTML as it is
    // sent.
    for (const auto& script : config::inline_scripts(html)) hashes.push_back(config::csp_sha256(script));
    return config::content_security_policy_with(hashes);
}

http::Response refusal_response(unsigned status, std::string_view error, std::string_view detail) {
    nlohmann::json body{{"detail", detail}, {"error", error}};
    auto res = http::Response::text(status, body.dump(), "application/json");
    return res;
}

bool is_loopback_peer(const http::Request& req) {
    if (!req.peer) return false;
    return util::unmapped_address(req.peer->address()).is_loopback();
}

std::vector<std::string> machine_host_names() {
    std::vector<std::string> names;
    std::array<char, 256> host{};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
        names.emplace_back(host.data());
        names.emplace_back(std::string(host.data()) + ".local");
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (auto* it = list; it; it = it->ifa_next) {
            // An interface may have no address at all, and the cast below is valid only for
            // AF_INET.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            boost::asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
            names.push_back(v4.to_string());
        }
        ::freeifaddrs(list);
    }
    return names;
}

namespace {

// Splits "name:port" / "[v6]:port" / "name"; the port is empty when absent.
std::pair<std::string_view, std::string_view> split_host(std::string_view host) {
    // The colons inside an IPv6 address are not port separators. "[::1]:8080" gives "[::1]" and
    // "8080"; the brackets stay because the loopback list spells the name with them.
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {host, {}};
        auto rest = host.substr(close + 1);
        return {host.substr(0, close + 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
    }
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return {host, {}};
    return {host.substr(0, colon), host.substr(colon + 1)};
}

bool host_allowed(std::string_view host, std::uint16_t port, const std::vector<std::string>& extra) {
    auto [name, port_text] = split_host(host);
    // A Host without a port is accepted on any port. With the server on 8080, "localhost" and
    // "localhost:8080" pass, "localhost:81" does not.
    if (!port_text.empty() && port_text != std::to_string(port)) return false;
    static constexpr std::array<std::string_view, 3> kLoopback{"127.0.0.1", "localhost", "[::1]"};
    auto same = [&](std::string_view n) { return http::iequals(n, name); };
    return std::any_of(kLoopback.begin(), kLoopback.end(), same) || std::any_of(extra.begin(), extra.end(), same);
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

Middleware host_guard_layer(const std::atomic<std::uint16_t>& port, std::vector<std::string> extra_names) {
    // The port is captured by reference, so the atomic must outlive the layer.
    return [&port, extra = std::move(extra_names)](http::Request& req,
                                                  const Service& next) -> asio::awaitable<http::Response> {
        auto host = req.headers.get("host");
        if (host && is_loopback_peer(req) && !host_allowed(*host, port.load(), extra))
            return answered(refusal_response(403, kForbiddenHostError, kForbiddenHostDetail));
        if (changes_state(req.method)) {
            auto origin = req.headers.get("origin");
            bool same_origin = origin && host && *origin == "http://" + std::string(*host);
            if (origin && !is_admitted_origin(req, *origin, port.load()) && !same_origin)
                return answered(refusal_response(403, kForbiddenOriginError, kForbiddenOriginDetail));
        }
        return next(req);
    };
}

Middleware localhost_only_layer() {
    return [](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        // "/api" must match exactly, while "/health" is a prefix. OPTIONS passes below because a
        // browser's CORS preflight carries no credentials.
        bool status_path = req.path == "/api" || req.path.starts_with("/health");
        if (req.method == "OPTIONS" || status_path || is_loopback_peer(req)) return next(req);
        return answered(
            refusal_response(401, "Authentication required",
                             "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one."));
    };
}

}  // namespace mirrowdale::server
