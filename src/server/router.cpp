#include "server/router.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "server/api_error.hpp"
#include "server/auth/access_control.hpp"
#include "server/cors.hpp"
#include "server/layers.hpp"
#include "server/log_target.hpp"
#include "server/media_headers.hpp"
#include "server/static_files.hpp"
#include "util/log.hpp"

namespace mirrowdale::server {

namespace {

Service route_dispatch(std::shared_ptr<Router> table, ServerState::Call call) {
    return [table = std::move(table), call = std::move(call)](http::Request& req) -> asio::awaitable<http::Response> {
        const auto& match = matched_route(req, *table);
        switch (match.kind) {
            case RouteMatch::Kind::Found: {
                // The match is the request's own and is dispatched once: its parameters move.
                req.params = std::move(req.route->params);
                return call(*match.handler, req);
            }
            case RouteMatch::Kind::MethodNotAllowed: {
                auto res = http::Response::empty(405);
                res.headers.set("allow", match.allow);
                return answered(std::move(res));
            }
            case RouteMatch::Kind::NotFound:
                break;
        }
        if (is_api_path(req.path)) return answered(api_error_response(ApiError::not_found("Not Found")));
        return answered(http::Response::empty(404));
    };
}

using ThumbnailShown = decltype(ServerState::thumbnail_shown);

// A thumbnail that the client's view hides answers as a missing file does.  Both references are
// the router's own, which outlives every request.
asio::awaitable<http::Response> shown_thumbnail(const ThumbnailShown& shown, const Service& next, http::Request& req) {
    constexpr std::string_view kPrefix = "/thumbnails/";
    std::string name = req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : std::string();
    if (!co_await shown(req, std::move(name))) co_return http::Response::empty(404);
    co_return co_await next(req);
}

Middleware thumbnail_view_layer(ThumbnailShown shown) {
    return [shown = std::move(shown)](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        return shown_thumbnail(shown, next, req);
    };
}

// Inside access control: the thumbnails and the proxy keep their own headers and leave the
// stack here; every other request goes on to the header rules and the route table.
Middleware api_side_layer(std::optional<Service> thumbnails, Handler remote_proxy, ServerState::Call call) {
    return [thumbnails = std::move(thumbnails), remote = std::move(remote_proxy), call = std::move(call)](
               http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        if (thumbnails && is_under(req.path, "/thumbnails")) return (*thumbnails)(req);
        if (remote && is_under(req.path, "/remote")) {
            req.path = req.path.size() > 7 ? req.path.substr(7) : "/";
            return call(remote, req);
        }
        return next(req);
    };
}

// `layers` around `inner`, the first outermost.
Service stacked(std::vector<Middleware> layers, Service inner) {
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        inner = wrap(std::move(*layer), std::move(inner));
    return inner;
}

// The whole file, or nothing when it cannot be read.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the door's innermost step answers: the request got through every layer before it.
constexpr unsigned kLetThrough = 0;

asio::awaitable<http::Response> let_through(http::Request&) { co_return http::Response::empty(kLetThrough); }

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

const RouteMatch& matched_route(http::Request& req, const Router& table) {
    if (!req.route) req.route = std::make_shared<RouteMatch>(table.find(req.method, req.path));
    return *req.route;
}

bool is_api_path(std::string_view path) { return is_under(path, "/api"); }

bool is_under(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

RouteOptions AppRouter::body_options(http::Request& req) const {
    const auto& match = matched_route(req, *table_);
    if (match.kind == RouteMatch::Kind::Found) return *match.options;
    if (options_.remote_proxy && is_under(req.path, "/remote") && match.kind == RouteMatch::Kind::NotFound)
        return options_.remote_proxy_options;
    return {};
}

asio::awaitable<std::optional<http::Response>> AppRouter::admit(http::Request& req) const {
    auto answer = co_await door_(req);
    if (answer.status == kLetThrough) co_return std::nullopt;
    co_return answer;
}

AppRouter build_router(ServerState state, std::optional<std::filesystem::path> frontend_dir, RouterOptions options) {
    auto table = std::make_shared<Router>();
    if (options.add_routes) options.add_routes(*table);

    // The layers a request passes, outermost first; the route table answers what comes through.
    auto host_names = options.local_network_enabled ? machine_host_names() : std::vector<std::string>{};
    auto access = options.access_control ? options.access_control(state) : access_control_middleware(state.access);
    Service thumbnail_files = directory_service(state.data_dir / "thumbnails", "/thumbnails");
    if (state.thumbnail_shown)
        thumbnail_files = wrap(thumbnail_view_layer(state.thumbnail_shown), std::move(thumbnail_files));
    auto thumbnails = wrap(media_header_layer(), std::move(thumbnail_files));
    // The layers that decide on the head alone, outermost first: the door runs them without the
    // route table, before a body is read.
    const std::vector<Middleware> head_layers{
        cors_layer(*state.bound_port),
        host_guard_layer(*state.bound_port, std::move(host_names)),
        std::move(access),
    };
    Service door = stacked(head_layers, let_through);
    Service layered = stacked(
        {
            head_layers[0],
            head_layers[1],
            head_layers[2],
            api_side_layer(std::move(thumbnails), options.remote_proxy, state.call),
            default_header_layer({{"cache-control", "no-store"}, {"referrer-policy", "no-referrer"}}),
        },
        route_dispatch(table, state.call));

    // The web interface's files on disk, looked for once: a service missing now is installed at
    // the next start.
    std::optional<Service> assets, icon, ui;
    if (frontend_dir && path_exists(*frontend_dir)) {
        const DirectoryOptions built{.precompressed = true, .hashed_names_immutable = true};
        // A page among the assets gets the policy with no inline script allowed.
        if (path_exists(*frontend_dir / "assets"))
            assets = wrap(page_header_layer(page_policy("")),
                          directory_service(*frontend_dir / "assets", "/assets", std::nullopt, built));
        if (path_exists(*frontend_dir / "icon.png")) icon = file_service(*frontend_dir / "icon.png");
        if (path_exists(*frontend_dir / "index.html"))
            ui = wrap(page_header_layer(page_policy(read_text(*frontend_dir / "index.html"))),
                      directory_service(*frontend_dir, "", *frontend_dir / "index.html", built));
    }
    bool has_remote = static_cast<bool>(options.remote_proxy);
    // Whether a request is served by the web interface's files, outside every layer.
    auto outside_layers = [has_assets = assets.has_value(), has_icon = icon.has_value(), has_ui = ui.has_value(), table,
                           has_remote](http::Request& req) {
        if (has_assets && is_under(req.path, "/assets")) return true;
        if (has_icon && req.path == "/icon.png") return true;
        bool layered_path = is_api_path(req.path) || is_under(req.path, "/thumbnails") ||
                            (has_remote && is_under(req.path, "/remote")) ||
                            matched_route(req, *table).kind != RouteMatch::Kind::NotFound;
        return has_ui && !layered_path;
    };
    // The layers that only pick the way on are no coroutines of their own (see `answered`).
    Service top = [layered = std::move(layered), assets = std::move(assets), icon = std::move(icon), ui = std::move(ui),
                   outside_layers](http::Request& req) -> asio::awaitable<http::Response> {
        if (assets && is_under(req.path, "/assets")) return (*assets)(req);
        if (icon && req.path == "/icon.png") return (*icon)(req);
        if (outside_layers(req)) return (*ui)(req);
        return layered(req);
    };
    Service gate = [door = std::move(door), outside_layers](http::Request& req) -> asio::awaitable<http::Response> {
        if (outside_layers(req)) return let_through(req);
        return door(req);
    };

    util::log::debug(kLogTarget, "[Server] Router built with {} routes", table->size());
    AppRouter router;
    router.table_ = std::move(table);
    router.service_ = std::move(top);
    router.door_ = std::move(gate);
    router.options_ = std::move(options);
    return router;
}

}  // namespace mirrowdale::server
