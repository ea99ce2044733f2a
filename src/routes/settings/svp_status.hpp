#pragma once
// The `status` object of the interpolation settings section: whether the add-on is installed and
// running, and what the running add-on's health check found of VapourSynth, vspipe, the SVPflow
// plug-ins, the source plug-ins, optical flow and the NVIDIA encoder.

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {

// Every component reads false (and nothing is missing) while the add-on is not running or its
// health check cannot be read; `ready` holds only when the running add-on says it is.
boost::asio::awaitable<util::json> svp_component_status(const state::AppState& state);

}  // namespace mirrowdale::routes::settings
