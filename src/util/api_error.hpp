#pragma once
// `ApiError`, the error value that services and handlers return: a kind and a message.  The
// server maps each kind to its HTTP status and writes the response (server/api_error.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace mirrowdale::util {

// The order is fixed: it indexes the tables of words and statuses.
enum class ApiErrorKind : std::uint8_t {
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    TooManyRequests,
    Internal,
    ServiceUnavailable,
};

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

    // The text form: the kind's words, a colon, a blank and the message ("Not found: ...").
    std::string to_string() const;
};

// A database call that failed under a service or handler: "Database error: {}" with SQLite's
// message, as text for the services that answer strings and as an internal `ApiError`.
std::string db_error_text(std::string_view message);
ApiError db_error(std::string_view message);
// No connection could be had from a pool: "Connection pool error: {}" (internal).
ApiError pool_error(std::string_view message);

// What a JSON handler yields.
template <class T = nlohmann::json>
using ApiResult = std::expected<T, ApiError>;

}  // namespace mirrowdale::util

template <>
struct fmt::formatter<mirrowdale::util::ApiError> : fmt::formatter<std::string_view> {
    auto format(const mirrowdale::util::ApiError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
