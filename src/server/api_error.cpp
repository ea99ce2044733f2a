#include "server/api_error.hpp"

#include <array>

namespace mirrowdale::server {

namespace {

struct KindRow {
    unsigned status;
    std::string_view words;
};

constexpr std::array<KindRow, 7> kKinds{{
    {404, "Not found"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {429, "Too many requests"},
    {500, "Internal error"},
    {503, "Service unavailable"},
}};

template <class Json>
http::Response json_response(const Json& value) {
    std::string body;
    body.reserve(128);
    // Replacing broken UTF-8 keeps the writer from failing on a message that carries a raw path.
    body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return http::Response::text(200, std::move(body), "application/json");
}

}  // namespace

unsigned status_of(ApiErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].status; }

std::string ApiError::to_string() const {
    return fmt::format("{}: {}", kKinds[static_cast<std::size_t>(kind)].words, message);
}

http::Response api_error_response(ApiError error) {
    auto response = json_response(nlohmann::json{{"detail", std::move(error.message)}});
    response.status = error.status();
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
