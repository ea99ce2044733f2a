#pragma once
// Puts the state's transcode manager behind the state's transcode seam.

#include "state/app_state.hpp"

namespace mirrowdale::app {

void install_transcode_service(const state::AppState& state);

}  // namespace mirrowdale::app
