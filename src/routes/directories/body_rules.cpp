/*
 * Wraps the server's strict JSON reader for the directory routes, once as it is and once for a
 * body that may be absent.
 */
#include "routes/directories/body_rules.hpp"

#include "server/extract.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

std::expected<util::json, http::Response> read_record(const http::Request& req, const util::Record& record) {
    return server::read_json_body(req, record);
}

std::expected<std::optional<util::json>, http::Response> read_optional_record(const http::Request& req,
                                                                              const util::Record& record) {
    // Only the header decides: with any Content-Type present, the strict reader's errors apply in
    // full.
    if (!req.headers.contains("content-type")) return std::optional<util::json>{};
    TRY(body, server::read_json_body(req, record));
    return std::optional<util::json>{std::move(body)};
}

}  // namespace mirrowdale::routes::directories
