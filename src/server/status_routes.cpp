/*
 * Two GET routes answer fixed JSON without reading the request or the state, so a healthy reply
 * shows that the server responds, not that its library works.
 */
#include "server/status_routes.hpp"

#include "server/api_error.hpp"

namespace mirrowdale::server {

namespace {

asio::awaitable<http::Response> health_check(http::Request&, AppState&) {
    co_return json_result_response(nlohmann::json{{"status", "healthy"}});
}

asio::awaitable<http::Response> api_info(http::Request&, AppState&) {
    co_return json_result_response(
        nlohmann::json{{"name", "Mirrowdale"}, {"status", "running"}, {"version", std::string(kAppVersion)}});
}

}  // namespace

void register_status_routes(Router& router) {
    router.get("/api", api_info);
    router.get("/health", health_check);
}

}  // namespace mirrowdale::server
