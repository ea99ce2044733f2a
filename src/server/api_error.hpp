#pragma once
// The mapping of `ApiError` kinds to HTTP statuses and the two writers that turn a handler's
// outcome into a response: a result becomes 200 with compact JSON, an error the status of its
// kind with the body {"detail": message}.

#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::server {

using util::ApiError;
using util::ApiErrorKind;
using util::ApiResult;

// The HTTP status of each kind.
unsigned status_of(ApiErrorKind kind);

http::Response api_error_response(ApiError error);
http::Response json_result_response(ApiResult<nlohmann::json> outcome);
http::Response json_result_response(ApiResult<nlohmann::ordered_json> outcome);
inline http::Response json_result_response(nlohmann::json value) { return json_result_response(ApiResult<>(std::move(value))); }
inline http::Response json_result_response(nlohmann::ordered_json value) {
    return json_result_response(ApiResult<nlohmann::ordered_json>(std::move(value)));
}

}  // namespace mirrowdale::server
