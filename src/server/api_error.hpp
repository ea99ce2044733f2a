#pragma once
// `ApiError`, the one error value of the HTTP API, and the two writers that turn a handler's
// outcome into a response: a result becomes 200 with compact JSON, an error the status of its
// kind with the body {"detail": message}.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/http.hpp"

namespace mirrowdale::server {

// The order is fixed: it indexes the status table.
enum class ApiErrorKind : std::uint8_t {
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    TooManyRequests,
    Internal,
    ServiceUnavailable,
};

unsigned status_of(ApiErrorKind kind);

struct ApiError {
    ApiErrorKind kind;
    std::string message;

    static ApiError not_found(std::string m) { return {ApiErrorKind::NotFound, std::move(m)}; }
    static ApiError bad_request(std::string m) { return {ApiErrorKind::BadRequest, std::move(m)}; }
    static ApiError unauthorized(std::string m) { return {ApiErrorKind::Unauthorized, std::move(m)}; }
    static ApiError forbidden(std::string m) { return {ApiErrorKind::Forbidden, std::move(m)}; }
    static ApiError too_many_requests(std::string m) { return {ApiErrorKind::TooManyRequests, std::move(m)}; }
    static ApiError internal(std::string m) { return {ApiErrorKind::Internal, std::move(m)}; }
    static ApiError service_unavailable(std::string m) { return {ApiErrorKind::ServiceUnavailable, std::move(m)}; }

    unsigned status() const { return status_of(kind); }
    // The text form: the kind's words, a colon, a blank and the message ("Not found: ...").
    std::string to_string() const;
};

// What a JSON handler yields.
template <class T = nlohmann::json>
using ApiResult = std::expected<T, ApiError>;

http::Response api_error_response(ApiError error);
http::Response json_result_response(ApiResult<nlohmann::json> outcome);
http::Response json_result_response(ApiResult<nlohmann::ordered_json> outcome);
inline http::Response json_result_response(nlohmann::json value) { return json_result_response(ApiResult<>(std::move(value))); }
inline http::Response json_result_response(nlohmann::ordered_json value) {
    return json_result_response(ApiResult<nlohmann::ordered_json>(std::move(value)));
}

}  // namespace mirrowdale::server

template <>
struct fmt::formatter<mirrowdale::server::ApiError> : fmt::formatter<std::string_view> {
    auto format(const mirrowdale::server::ApiError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
