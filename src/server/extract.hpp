#pragma once
// Readers of a handler's inputs that run before its own code.  Each refuses a request that does
// not fit with a short plain-text answer, never with the JSON error form of the API: a path
// parameter that is not the route's integer, 400; a query that does not fit, 400; a body over
// its limit, 413.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "util/json_body.hpp"

namespace mirrowdale::server {

http::Response plain_refusal(unsigned status, std::string text);

// The named path parameter as a signed 64-bit integer.
std::expected<std::int64_t, http::Response> path_int(const http::Request& req, std::string_view name);
// The named path parameter as text.
std::expected<std::string, http::Response> path_text(const http::Request& req, std::string_view name);

// Query fields by key.  A missing optional field is nothing; a field that is present but does not
// parse is a 400 "Failed to deserialize query string: ...".
std::expected<std::optional<std::int64_t>, http::Response> query_int(const http::Request& req, std::string_view key);
std::expected<std::int64_t, http::Response> required_query_int(const http::Request& req, std::string_view key);
std::expected<std::string, http::Response> required_query_text(const http::Request& req, std::string_view key);

// The body read into the route's record: 415 without a JSON content type, 413 over 2 MiB, 400 for
// text that is not JSON, 422 for JSON that does not fit.
std::expected<util::json, http::Response> read_json_body(const http::Request& req, const util::Record& record);
// The body taken as any JSON value, with the same refusals.
std::expected<util::json, http::Response> read_json_value(const http::Request& req);

// The whole body as bytes, or 413 when it was over its limit.
std::expected<std::string_view, http::Response> body_bytes(const http::Request& req);

}  // namespace mirrowdale::server
