/*
 * Turns parts of a request into typed values, or into a finished response that the handler can
 * return as it is. Path and query integers go through the same strict parse, and a refused query
 * value is parsed once more just to word the reason. The two JSON readers share a template that
 * checks the size limit and converts the reader's error; they differ only in the function they
 * pass to it.
 */
#include "server/extract.hpp"
#include "util/try.hpp"

#include <charconv>

#include <fmt/format.h>

namespace mirrowdale::server {

namespace {

// The parse must use up the whole text: "-5" gives -5, but "12a" stops at the "a" and is refused.
// `from_chars` takes no leading plus sign or space, so "+5" and " 5" fail as well, as does empty
// text.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Meant for text that `parse_i64` has refused; it has no answer for a valid number.
// "9223372036854775808", one above the largest value, is out of range, while "12a" parses its
// start and falls through to the last message.
std::string_view integer_problem(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    return "invalid digit found in string";
}

}  // namespace

http::Response plain_refusal(unsigned status, std::string text) { return http::Response::text(status, std::move(text)); }

std::expected<std::int64_t, http::Response> path_int(const http::Request& req, std::string_view name) {
    // A missing parameter becomes empty text, which the parse refuses, so it too ends in a 400.
    auto raw = req.param(name).value_or("");
    if (auto v = parse_i64(raw)) return *v;
    return std::unexpected(plain_refusal(
        400, fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `i64`", name, raw)));
}

std::expected<std::string, http::Response> path_text(const http::Request& req, std::string_view name) {
    if (auto v = req.param(name)) return std::string(*v);
    return std::unexpected(plain_refusal(400, fmt::format("Invalid URL: missing path parameter `{}`", name)));
}

std::expected<std::optional<std::int64_t>, http::Response> query_int(const http::Request& req, std::string_view key) {
    auto raw = req.query(key);
    // An absent key is no error, but "n=" is present with empty text and is refused. For "n=1&n=2"
    // the first value counts.
    if (!raw) return std::optional<std::int64_t>{};
    if (auto v = parse_i64(*raw)) return std::optional<std::int64_t>{*v};
    return std::unexpected(
        plain_refusal(400, fmt::format("Failed to deserialize query string: {}: {}", key, integer_problem(*raw))));
}

std::expected<std::int64_t, http::Response> required_query_int(const http::Request& req, std::string_view key) {
    TRY(v, query_int(req, key));
    // Only an absent key leaves this empty; a value that did not parse has already become a
    // refusal.
    if (!v)
        return std::unexpected(
            plain_refusal(400, fmt::format("Failed to deserialize query string: missing field `{}`", key)));
    return *v;
}

std::expected<std::string, http::Response> required_query_text(const http::Request& req, std::string_view key) {
    std::optional<std::string> found;
    // Walks the pairs itself because `query` would stop at the first match and miss a repeated
    // key. The pairs are a fresh copy, so a value can be moved out.
    for (auto& [name, value] : req.query_pairs()) {
        if (name != key) continue;
        if (found)
            return std::unexpected(
                plain_refusal(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
        found = std::move(value);
    }
    if (found) return std::move(*found);
    return std::unexpected(plain_refusal(400, fmt::format("Failed to deserialize query string: missing field `{}`", key)));
}

namespace {

// `read` takes the content type and the body, and gives the JSON or an error with a status and a
// message.
template <class Read>
std::expected<util::json, http::Response> read_json(const http::Request& req, Read read) {
    auto content_type = req.headers.get("content-type").value_or("");
    // The limit is reported here only for a JSON content type; with another type the reader's own
    // refusal comes first.
    if (req.body.over_limit && util::is_json_content_type(content_type))
        return std::unexpected(plain_refusal(413, "Failed to buffer the request body: length limit exceeded"));
    auto value = read(content_type, std::string_view(req.body.bytes));
    if (!value) return std::unexpected(plain_refusal(static_cast<unsigned>(value.error().status), value.error().message));
    return std::move(*value);
}

}  // namespace

std::expected<util::json, http::Response> read_json_body(const http::Request& req, const util::Record& record) {
    return read_json(req, [&](std::string_view type, std::string_view body) { return util::read_json_body(type, body, record); });
}

std::expected<util::json, http::Response> read_json_value(const http::Request& req) {
    return read_json(req, [](std::string_view type, std::string_view body) { return util::read_json_value(type, body); });
}

// The view points into the request's body, so the request must outlive it and keep the body
// unchanged.
std::expected<std::string_view, http::Response> body_bytes(const http::Request& req) {
    if (req.body.over_limit)
        return std::unexpected(plain_refusal(413, "Failed to buffer the request body: length limit exceeded"));
    return std::string_view(req.body.bytes);
}

}  // namespace mirrowdale::server
