#pragma once
// How the directory routes read their JSON bodies: the strict reader of every route (415 without
// a JSON content type, 413 over the limit, 400 for text that is not JSON, 422 for JSON that does
// not fit the record), and the optional body of the scan request, which without any
// Content-Type is simply absent.

#include <expected>
#include <optional>

#include "server/http.hpp"
#include "util/json.hpp"
#include "util/json_body.hpp"

namespace mirrowdale::routes::directories {

std::expected<util::json, http::Response> read_record(const http::Request& req, const util::Record& record);

// Nothing when the request has no Content-Type header; else the body read as `record`.
std::expected<std::optional<util::json>, http::Response> read_optional_record(const http::Request& req,
                                                                              const util::Record& record);

}  // namespace mirrowdale::routes::directories
