#pragma once
// The log target the wiring write under.

#include <string_view>

namespace mirrowdale::app {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib";

}  // namespace mirrowdale::app
