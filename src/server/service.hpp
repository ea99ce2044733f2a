#pragma once
// A service answers one request; a middleware wraps one.  The router's layers are middlewares
// composed around the route table, and the listener drives the outermost service.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"

namespace mirrowdale::server {

namespace asio = boost::asio;

using Service = std::function<asio::awaitable<http::Response>(http::Request&)>;
// Either answers itself or hands the request to `next` and returns (possibly amending) its answer.
using Middleware = std::function<asio::awaitable<http::Response>(http::Request&, const Service& next)>;

inline Service wrap(Middleware layer, Service inner) {
    return [layer = std::move(layer), inner = std::move(inner)](http::Request& req) {
        return layer(req, inner);
    };
}

}  // namespace mirrowdale::server
