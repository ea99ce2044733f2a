#pragma once
// What the settings routes share: reading and writing one section on the blocking pool, the
// writer's errors as API errors, and the small value checks their bodies go through.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {

namespace asio = boost::asio;
using util::ApiError;
using util::ApiResult;
using util::json;

// The section merged over its defaults, read on the blocking pool.
asio::awaitable<ApiResult<json>> read_section(const state::AppState& state, std::string name);

// `db::settings::update_settings_section` on the blocking pool; its errors are internal errors.
asio::awaitable<ApiResult<json>> write_section(const state::AppState& state, std::string name, json updates);

// The writer's error text as the API answers it.
ApiError writer_error(std::string message);

// "a, b, c": the allowed values as the refusals list them.
std::string joined_names(std::span<const std::string_view> names);
bool is_one_of(std::string_view value, std::span<const std::string_view> names);

// An integer JSON number that fits a signed 64-bit integer; nothing for every other value.
std::optional<std::int64_t> exact_integer(const json& value);

// A JSON number (integer or floating) read as a double, raised to `low` and lowered to `high`,
// stored as a floating-point number.
json clamped_float(const json& number, double low, double high);

}  // namespace mirrowdale::routes::settings

namespace mirrowdale::routes::settings {

// A `family_mode` section as clients see it: `pin_hash` replaced by `has_pin` (a non-empty
// string is stored).  Anything other than an object is left as it is.
json without_pin_hash(json family_section);

}  // namespace mirrowdale::routes::settings
