#pragma once
// Answers the outcome of a closure run on the blocking pool: its result as 200 with JSON, its
// error by kind, and a closure that threw as 500 "Task join error: {}".

#include <utility>

#include "server/api_error.hpp"
#include "util/joined_result.hpp"

namespace mirrowdale::server {

template <class T>
http::Response joined_response(util::Joined<ApiResult<T>> joined) {
    return json_result_response(util::joined_result(std::move(joined)));
}

}  // namespace mirrowdale::server
