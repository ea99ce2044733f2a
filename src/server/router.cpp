#include "server/router.hpp"

#include <system_error>

#include "routes/direct_files.hpp"
#include "routes/directories/mod.hpp"
#include "routes/images/list.hpp"
#include "routes/images/single.hpp"
#include "routes/library/mod.hpp"
#include "routes/users.hpp"
#include "server/api_error.hpp"
#include "server/cors.hpp"
#include "server/layers.hpp"
#include "server/media_headers.hpp"
#include "server/middleware/access_control.hpp"
#include "server/static_files.hpp"
#include "server/status_routes.hpp"
#include "util/log.hpp"

namespace mirrowdale::server {

namespace {

constexpr std::string_view kLog = "mirrowdale_lib::server";

// The route table, in the order the API lists its families:
//   /api, /health, /api/direct-files; then /api/images, /api/tags, /api/directories,
//   /api/device-pairing, /api/library, /api/collections, /api/users, /api/settings,
//   /api/settings/migration, /api/settings/svp/web, /api/settings/models,
//   /api/settings/wd14-sidecar, /api/network, /api/watch-history, /api/app-update, /api/addons,
//   /api/cast, /api/cast-media, /api/share, /api/libraries.
// Each family registers itself here once it exists.
void register_routes(Router& table) {
    register_status_routes(table);
    routes::register_direct_file_routes(table);
    routes::images::register_image_list_routes(table);
    routes::directories::register_directories_routes(table);
    routes::library::register_library_routes(table);
    routes::images::register_file_info_routes(table);
    routes::images::register_upload_routes(table);
    routes::images::register_image_detail_routes(table);
    routes::images::register_image_deletion_routes(table);
    routes::images::register_media_file_routes(table);
    routes::images::register_thumbnail_routes(table);
    routes::images::register_favorite_routes(table);
    routes::images::register_rating_routes(table);
    routes::images::register_preview_frame_routes(table);
    routes::register_users_routes(table);
}

Service route_dispatch(std::shared_ptr<Router> table, AppState state) {
    return [table = std::move(table), state = std::move(state)](http::Request& req) -> asio::awaitable<http::Response> {
        auto match = table->find(req.method, req.path);
        switch (match.kind) {
            case RouteMatch::Kind::Found: {
                req.params = std::move(match.params);
                AppState handle = state;
                co_return co_await (*match.handler)(req, handle);
            }
            case RouteMatch::Kind::MethodNotAllowed: {
                auto res = http::Response::empty(405);
                res.headers.set("allow", match.allow);
                co_return res;
            }
            case RouteMatch::Kind::NotFound:
                break;
        }
        if (is_api_path(req.path)) co_return api_error_response(ApiError::not_found("Not Found"));
        co_return http::Response::empty(404);
    };
}

// Inside access control: the proxy and the thumbnails, which keep their own headers, and the
// routes with the header rules of API answers.
Service api_side(Service routes, std::optional<Service> thumbnails, Handler remote_proxy, AppState state) {
    return [routes = std::move(routes), thumbnails = std::move(thumbnails), remote = std::move(remote_proxy),
            state = std::move(state)](http::Request& req) -> asio::awaitable<http::Response> {
        if (thumbnails && is_under(req.path, "/thumbnails")) co_return co_await (*thumbnails)(req);
        if (remote && is_under(req.path, "/remote")) {
            req.path = req.path.size() > 7 ? req.path.substr(7) : "/";
            AppState handle = state;
            co_return co_await remote(req, handle);
        }
        co_return co_await routes(req);
    };
}

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

bool is_api_path(std::string_view path) { return is_under(path, "/api"); }

bool is_under(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

RouteOptions AppRouter::body_options(std::string_view method, std::string_view path) const {
    if (options_.remote_proxy && is_under(path, "/remote") && table_->find(method, path).kind == RouteMatch::Kind::NotFound)
        return options_.remote_proxy_options;
    auto match = table_->find(method, path);
    if (match.kind == RouteMatch::Kind::Found) return *match.options;
    return {};
}

AppRouter build_router(AppState state, std::optional<std::filesystem::path> frontend_dir, RouterOptions options) {
    auto table = std::make_shared<Router>();
    register_routes(*table);
    if (options.add_routes) options.add_routes(*table);

    Service routes = route_dispatch(table, state);
    routes = wrap(default_header_layer("cache-control", "no-store"), std::move(routes));
    routes = wrap(default_header_layer("referrer-policy", "no-referrer"), std::move(routes));

    std::optional<Service> thumbnails;
    thumbnails = wrap(media_header_layer(), directory_service(state->data_dir / "thumbnails", "/thumbnails"));
    Service guarded = api_side(std::move(routes), std::move(thumbnails), options.remote_proxy, state);

    auto access = options.access_control ? options.access_control(state) : access_control_layer(state);
    guarded = wrap(std::move(access), std::move(guarded));
    guarded = wrap(host_guard_layer(state->bound_port,
                                    options.local_network_enabled ? machine_host_names() : std::vector<std::string>{}),
                   std::move(guarded));
    Service layered = wrap(cors_layer(), std::move(guarded));

    // The web interface's files on disk, looked for once: a service missing now is installed at
    // the next start.
    std::optional<Service> assets, icon, ui;
    if (frontend_dir && path_exists(*frontend_dir)) {
        if (path_exists(*frontend_dir / "assets")) assets = directory_service(*frontend_dir / "assets", "/assets");
        if (path_exists(*frontend_dir / "icon.png")) icon = file_service(*frontend_dir / "icon.png");
        if (path_exists(*frontend_dir / "index.html")) ui = directory_service(*frontend_dir, "", *frontend_dir / "index.html");
    }
    bool has_remote = static_cast<bool>(options.remote_proxy);
    Service top = [layered = std::move(layered), assets = std::move(assets), icon = std::move(icon), ui = std::move(ui),
                   table, has_remote](http::Request& req) -> asio::awaitable<http::Response> {
        if (assets && is_under(req.path, "/assets")) co_return co_await (*assets)(req);
        if (icon && req.path == "/icon.png") co_return co_await (*icon)(req);
        bool layered_path = is_api_path(req.path) || is_under(req.path, "/thumbnails") ||
                            (has_remote && is_under(req.path, "/remote")) ||
                            table->find(req.method, req.path).kind != RouteMatch::Kind::NotFound;
        if (ui && !layered_path) co_return co_await (*ui)(req);
        co_return co_await layered(req);
    };

    util::log::debug(kLog, "[Server] Router built with {} routes", table->size());
    AppRouter router;
    router.table_ = std::move(table);
    router.service_ = std::move(top);
    router.options_ = std::move(options);
    return router;
}

}  // namespace mirrowdale::server
