#pragma once
// What a route file starts from: the API's error value and results, JSON and the request records'
// field kinds, the database-error wrappers, the hop to the blocking pool and back, the extractors
// and the response writers, and the short names of Asio and the filesystem.  Included by the route
// files instead of each naming them again.

#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "util/api_error.hpp"
#include "util/joined_result.hpp"
#include "util/json.hpp"
#include "util/json_body.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using util::ApiError;
using util::ApiResult;
using util::db_error;
using util::FieldKind;
using util::joined_result;
using util::json;
using util::pool_error;
using util::Presence;

}  // namespace mirrowdale::routes
