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

// An answer already made, as a service's result. A layer that only decides whether a request
// goes on is no coroutine itself: it returns `next(req)`, or this with its own answer, so that a
// request passing it costs no coroutine of its own.
inline asio::awaitable<http::Response> answered(http::Response response) { co_return response; }

inline Service wrap(Middleware layer, Service inner) {
    return [layer = std::move(layer), inner = std::move(inner)](http::Request& req) {
        return layer(req, inner);
    };
}

}  // namespace mirrowdale::server
