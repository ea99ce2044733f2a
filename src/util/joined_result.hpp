#pragma once
// A handler closure's outcome after its hop to the blocking pool, as the error value of the API.

#include <expected>
#include <utility>

#include "util/api_error.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::util {

// The closure's own result; a failed hop is an internal error "Task join error: {}".
template <class T>
ApiResult<T> joined_result(Joined<ApiResult<T>> joined) {
    if (!joined) return std::unexpected(ApiError::internal(std::move(joined.error())));
    return std::move(*joined);
}

}  // namespace mirrowdale::util
