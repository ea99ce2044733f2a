#pragma once
// The decoded query of a request, read by key, for routes that take several query fields.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.hpp"

namespace mirrowdale::server {

// A signed 64-bit decimal with an optional leading "+" or "-".
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// A key the route knows given twice, or a value that does not fit its type, is refused before the
// handler's own checks, with a plain-text 400 that begins "Failed to deserialize query string".
// Unknown keys are ignored.
class QueryFields {
public:
    static std::expected<QueryFields, http::Response> read(const http::Request& request,
                                                           std::initializer_list<std::string_view> known);

    std::optional<std::string> text(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, http::Response> integer(std::string_view key) const;
    // Exactly "true" or "false".
    std::expected<std::optional<bool>, http::Response> boolean(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace mirrowdale::server
