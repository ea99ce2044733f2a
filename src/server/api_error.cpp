/*
 * Turns handler outcomes into JSON responses. Success and error bodies share one writer that sets
 * status 200, and the error path then replaces that with the status of its kind.
 */
#include "server/api_error.hpp"

#include <array>

namespace mirrowdale::server {

namespace {

// Indexed by the numeric value of `ApiErrorKind`, so the order must follow that enum: value 0
// gives 404, value 4 gives 429. A new kind needs its entry at the matching place.
constexpr std::array<unsigned, 7> kStatuses{404, 400, 401, 403, 429, 500, 503};

template <class Json>
http::Response json_response(const Json& value) {
    std::string body;
    body.reserve(128);
    // Replacing broken UTF-8 keeps the writer from failing on a message that carries a raw path.
    body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return http::Response::text(200, std::move(body), "application/json");
}

}  // namespace

unsigned status_of(ApiErrorKind kind) { return kStatuses[static_cast<std::size_t>(kind)]; }

http::Response api_error_response(ApiError error) {
    auto response = json_response(nlohmann::json{{"detail", std::move(error.message)}});
    response.status = status_of(error.kind);
    return response;
}

http::Response json_result_response(ApiResult<nlohmann::json> outcome) {
    if (!outcome) return api_error_response(std::move(outcome.error()));
    return json_response(*outcome);
}

http::Response json_result_response(ApiResult<nlohmann::ordered_json> outcome) {
    if (!outcome) return api_error_response(std::move(outcome.error()));
    return json_response(*outcome);
}

}  // namespace mirrowdale::server
