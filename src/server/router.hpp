#pragma once
// `build_router`: the one router of the embedded server, assembled once at start and shared by
// every connection.  Layers, outermost first:
//
//   CORS → host guard → access control → /remote | /thumbnails | header rules → route table
//
// The web interface's own files (/assets, /icon.png and the index.html fallback for paths no
// route knows) stand outside every layer.  Paths under /api that no route knows answer a JSON
// 404; they never reach the web interface's fallback.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "server/route_table.hpp"
#include "server/server_state.hpp"
#include "server/service.hpp"

namespace mirrowdale::server {

struct RouterOptions {
    // The access-control layer for the state; empty uses `access_control_middleware(state.access)`.
    std::function<Middleware(const ServerState&)> access_control;
    // The remote-server proxy, reached by /remote and every path below it (with the prefix
    // removed); empty leaves those paths unanswered (404).
    Handler remote_proxy;
    RouteOptions remote_proxy_options{.body_limit = 104'857'600};
    // The routes of the table: the API's families (routes::with_routes) and whatever a test server
    // or tool adds.
    std::function<void(Router&)> add_routes;
    // Whether local-network access is on, as the stored settings say
    // (db::settings::local_network_enabled, read by whoever starts the server): the listener then
    // binds every address rather than loopback only, and the host guard admits the machine's own
    // names in Host.
    bool local_network_enabled = false;
};

class AppRouter {
public:
    asio::awaitable<http::Response> handle(http::Request& req) const { return service_(req); }
    // The door a request with a body passes before any byte of the body is read: the layers that
    // decide on the head alone (CORS, host guard, access control) run against it, and what they
    // answer instead of letting it through is returned; nothing when it may go on. The request
    // still passes every layer again with its body, in `handle`.
    asio::awaitable<std::optional<http::Response>> admit(http::Request& req) const;
    // How the listener is to take the body of a request with this head; matches the request
    // against the route table, once.
    RouteOptions body_options(http::Request& req) const;
    const Router& table() const { return *table_; }

private:
    friend AppRouter build_router(ServerState state, std::optional<std::filesystem::path> frontend_dir,
                                  RouterOptions options);
    std::shared_ptr<Router> table_;
    Service service_;
    Service door_;
    RouterOptions options_;
};

AppRouter build_router(ServerState state, std::optional<std::filesystem::path> frontend_dir, RouterOptions options = {});

// The route table's match of the request, made on the first call and kept on the request.
const RouteMatch& matched_route(http::Request& req, const Router& table);

bool is_api_path(std::string_view path);
// "/remote" itself or a path below it.
bool is_under(std::string_view path, std::string_view prefix);

}  // namespace mirrowdale::server
