// ANY /api/addons/{addon_id}/api/{*rest}   forwarded to the running add-on's own route `rest`
//
// A buffering relay: the whole request (at most 10 MiB) goes out in one request, the whole answer
// comes back in one.  What it never passes on: the client's Authorization, cookies and every other
// header but content-type and accept (the add-on gets its own access token instead); a
// `file_path` outside the watched directories; and, from clients on other machines, anything but
// an add-on's health check, since the add-ons' routes read local files and run models.

#include "db/watched_path.hpp"
#include "routes/addons/mod.hpp"
#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/addons/manager.hpp"

namespace mirrowdale::routes::addons {

namespace {

namespace svc = services::addons;

constexpr std::uint64_t kMaxProxyBody = 10'485'760;

bool printable_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool without_controls(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool from_this_machine(const http::Request& request) {
    return request.peer && server::classify_client_zone(request.peer->address()) == server::ClientZone::Localhost;
}

// The routes other machines may reach through the proxy.
bool safe_for_other_zones(std::string_view method, std::string_view rest) {
    return (method == "GET" || method == "HEAD") && rest == "health";
}

// Every `file_path` of a JSON object body must name a file inside a watched directory; it goes on
// as the resolved path.  Nothing when the body is not such an object or names no path.
std::expected<std::optional<std::string>, ApiError> checked_file_paths(const db::LibraryRegistry& libraries,
                                                                      std::string_view body) {
    auto parsed = util::parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    bool changed = false;
    for (std::string key : {"file_path", "video_path", "image_path"}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string()) continue;
        auto resolved = db::check_path_in_watched_directory(libraries, it->get_ref<const std::string&>());
        if (!resolved) {
            using Kind = db::WatchedPathError::Kind;
            if (resolved.error().kind == Kind::InvalidPath) return std::unexpected(ApiError::bad_request(resolved.error().message));
            if (resolved.error().kind == Kind::Internal) return std::unexpected(ApiError::internal(resolved.error().message));
            return std::unexpected(ApiError::forbidden(resolved.error().message));
        }
        *it = resolved->string();
        changed = true;
    }
    if (!changed) return std::nullopt;
    return util::to_compact(*parsed);
}

asio::awaitable<http::Response> proxy_addon_request(http::Request& request, state::AppState& state) {
    const std::string id(request.param("addon_id").value_or(""));
    const std::string rest(request.param("rest").value_or(""));
    auto base = state->addons->addon_base_url(id);
    if (!base)
        co_return server::api_error_response(
            ApiError::service_unavailable(fmt::format("Addon '{}' is not running or not found", id)));
    if (!from_this_machine(request) && !safe_for_other_zones(request.method, rest))
        co_return server::api_error_response(
            ApiError::forbidden(fmt::format("Addon '{}' route '{}' is only available from this computer", id, rest)));
    if (request.body.over_limit || request.body.spooled || request.body.bytes.size() > kMaxProxyBody)
        co_return server::api_error_response(ApiError::bad_request(
            fmt::format("Failed to read request body: length limit of {} bytes exceeded", kMaxProxyBody)));

    svc::LoopbackRequest forward;
    forward.method = request.method;
    forward.base_url = *base;
    forward.target = "/" + rest;
    if (request.has_query && !request.raw_query.empty()) forward.target += "?" + request.raw_query;
    for (std::string_view name : {"content-type", "accept"})
        if (auto value = request.headers.get(name); value && printable_value(*value))
            forward.headers.emplace_back(std::string(name), std::string(*value));
    for (auto& header : state->addons->addon_headers(id)) forward.headers.push_back(std::move(header));
    std::string body = std::move(request.body.bytes);
    if (!body.empty()) {
        auto libraries = state->libraries;
        auto check = [libraries, text = body] { return checked_file_paths(*libraries, text); };
        auto checked = co_await util::blocking(std::move(check));
        if (!checked) co_return server::api_error_response(ApiError::internal(checked.error()));
        if (!*checked) co_return server::api_error_response(std::move(checked->error()));
        if (**checked) body = std::move(***checked);
        forward.body = std::move(body);
    }
    auto answer = co_await svc::loopback_request(std::move(forward));
    if (!answer) {
        const std::string& error = answer.error();
        if (error.starts_with("body: "))
            co_return server::api_error_response(ApiError::internal(
                fmt::format("Failed to read response from addon '{}': {}", id, std::string_view(error).substr(6))));
        co_return server::api_error_response(
            ApiError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", id, error)));
    }
    http::Response response;
    response.status = answer->status >= 100 && answer->status <= 999 ? answer->status : 500;
    for (std::string_view name : {"content-type", "content-disposition"})
        if (auto value = answer->header(name); value && without_controls(*value))
            response.headers.set(std::string(name), *value);
    response.body = std::move(answer->body);
    co_return response;
}

}  // namespace

void register_addon_proxy_route(server::Router& router) {
    router.any("/api/addons/{addon_id}/api/{*rest}", proxy_addon_request, server::RouteOptions{.body_limit = kMaxProxyBody});
}

}  // namespace mirrowdale::routes::addons
