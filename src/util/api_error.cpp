/*
 * Builds the text form of API errors and the internal errors for database and pool failures.
 */
#include "util/api_error.hpp"

#include <array>

namespace mirrowdale::util {

namespace {

// Indexed by the value of ApiErrorKind, so both must keep the same order: Forbidden is 3 and picks
// the fourth text. A new kind needs its words here.
constexpr std::array<std::string_view, 7> kKindWords{
    "Not found", "Bad request", "Unauthorized", "Forbidden", "Too many requests", "Internal error", "Service unavailable",
};

}  // namespace

std::string ApiError::to_string() const {
    return fmt::format("{}: {}", kKindWords[static_cast<std::size_t>(kind)], message);
}

std::string db_error_text(std::string_view message) { return fmt::format("Database error: {}", message); }

ApiError db_error(std::string_view message) { return ApiError::internal(db_error_text(message)); }

ApiError pool_error(std::string_view message) {
    return ApiError::internal(fmt::format("Connection pool error: {}", message));
}

}  // namespace mirrowdale::util
