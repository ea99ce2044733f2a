#include "routes/status/mod.hpp"

#include <nlohmann/json.hpp>

#include "routes/prelude.hpp"

namespace mirrowdale::routes::status {

namespace {

using server::json_result_response;

// The same answer every time, written once: monitors and load balancers ask for it all day.
asio::awaitable<http::Response> health_check(http::Request&, state::AppState&) {
    static const http::Response answer = json_result_response(nlohmann::json{{"status", "healthy"}});
    co_return answer;
}

asio::awaitable<http::Response> api_info(http::Request&, state::AppState&) {
    co_return json_result_response(
        nlohmann::json{{"name", "Mirrowdale"}, {"status", "running"}, {"version", std::string(kAppVersion)}});
}

}  // namespace

void register_status_routes(server::Router& router) {
    router.get("/api", api_info);
    router.get("/health", health_check);
}

}  // namespace mirrowdale::routes::status
