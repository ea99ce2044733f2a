#pragma once
// The interpolation routes' name for the transition gate the state holds.

#include "state/svp_transition_gate.hpp"

namespace mirrowdale::routes::settings {

using state::svp_transition_gate;
using state::SvpTransitionGate;

}  // namespace mirrowdale::routes::settings
