#pragma once
// One section of the state's `settings.json`, read and written on the blocking pool for the
// routes, with the writer's errors as the API answers them.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::state {

// The section merged over its defaults, read on the blocking pool.
boost::asio::awaitable<util::ApiResult<util::json>> read_section(const AppState& state, std::string name);

// `db::settings::update_settings_section` on the blocking pool; its errors are internal errors.
boost::asio::awaitable<util::ApiResult<util::json>> write_section(const AppState& state, std::string name,
                                                                  util::json updates);

// The writer's error text as the API answers it.
util::ApiError writer_error(std::string message);

}  // namespace mirrowdale::state
