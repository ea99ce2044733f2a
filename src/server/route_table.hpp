#pragma once
// The route table: method + path template → handler.  Templates are made of literal segments,
// `{name}` segments (one path segment, decoded, handed to the handler by name) and a trailing
// `{*name}` (the rest of the path, at least one character).  At each place a literal beats a
// parameter and a parameter beats the trailing wildcard; a less specific route is tried only
// when the more specific one cannot match the rest of the path, never because the method does
// not fit.  A route serving GET also serves HEAD.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"

namespace mirrowdale::state {
class AppState;
}  // namespace mirrowdale::state

namespace mirrowdale::server {

namespace asio = boost::asio;

// Handlers take the application state, which the server only passes on.
using state::AppState;
using Handler = std::function<asio::awaitable<http::Response>(http::Request&, AppState&)>;

// The largest body the listener keeps for a route unless the route says otherwise.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

// How the listener is to receive the body of a route's requests.
struct RouteOptions {
    std::uint64_t body_limit = kDefaultBodyLimit;
    // Multipart bodies are written to a temporary file under the server's upload limit.
    bool accepts_uploads = false;
};

struct RouteMatch {
    enum class Kind { Found, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;
    const RouteOptions* options = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for MethodNotAllowed: "GET,HEAD,DELETE"
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // `method` "*" takes every method.  A method registered twice on one template stops the
    // program: it is a mistake in the table, found at start.
    Router& route(std::string_view method, std::string_view path, Handler handler, RouteOptions options = {});
    Router& get(std::string_view path, Handler h, RouteOptions o = {}) { return route("GET", path, std::move(h), o); }
    Router& post(std::string_view path, Handler h, RouteOptions o = {}) { return route("POST", path, std::move(h), o); }
    Router& put(std::string_view path, Handler h, RouteOptions o = {}) { return route("PUT", path, std::move(h), o); }
    Router& patch(std::string_view path, Handler h, RouteOptions o = {}) { return route("PATCH", path, std::move(h), o); }
    Router& del(std::string_view path, Handler h, RouteOptions o = {}) { return route("DELETE", path, std::move(h), o); }
    Router& any(std::string_view path, Handler h, RouteOptions o = {}) { return route("*", path, std::move(h), o); }

    RouteMatch find(std::string_view method, std::string_view path) const;
    // Every route as "METHOD /template", in no promised order: for checks over the whole table.
    std::vector<std::string> listing() const;
    std::size_t size() const { return route_count_; }

private:
    struct Node;
    std::unique_ptr<Node> root_;
    std::size_t route_count_ = 0;
};

}  // namespace mirrowdale::server
