#include "server/query_fields.hpp"

#include <charconv>

#include <fmt/format.h>

#include "server/extract.hpp"

namespace mirrowdale::server {

namespace {

http::Response query_refusal(std::string reason) {
    return plain_refusal(400, fmt::format("Failed to deserialize query string: {}", reason));
}

std::string field_integer_problem(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::int64_t value = 0;
    auto digits = text.front() == '+' || text.front() == '-' ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    return "invalid digit found in string";
}

}  // namespace

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<QueryFields, http::Response> QueryFields::read(const http::Request& request,
                                                             std::initializer_list<std::string_view> known) {
    QueryFields fields;
    for (auto& [key, value] : request.query_pairs()) {
        bool is_known = false;
        for (auto k : known) is_known = is_known || k == key;
        if (!is_known) continue;
        for (auto& [seen, unused] : fields.fields_)
            if (seen == key) return std::unexpected(query_refusal(fmt::format("duplicate field `{}`", key)));
        fields.fields_.emplace_back(std::move(key), std::move(value));
    }
    return fields;
}

std::optional<std::string> QueryFields::text(std::string_view key) const {
    for (auto& [k, v] : fields_)
        if (k == key) return v;
    return std::nullopt;
}

std::expected<std::optional<std::int64_t>, http::Response> QueryFields::integer(std::string_view key) const {
    auto raw = text(key);
    if (!raw) return std::optional<std::int64_t>{};
    if (auto value = parse_signed_decimal(*raw)) return std::optional<std::int64_t>{*value};
    return std::unexpected(query_refusal(fmt::format("{}: {}", key, field_integer_problem(*raw))));
}

std::expected<std::optional<bool>, http::Response> QueryFields::boolean(std::string_view key) const {
    auto raw = text(key);
    if (!raw) return std::optional<bool>{};
    if (*raw == "true") return std::optional<bool>{true};
    if (*raw == "false") return std::optional<bool>{false};
    return std::unexpected(query_refusal(fmt::format("{}: provided string was not `true` or `false`", key)));
}

}  // namespace mirrowdale::server
