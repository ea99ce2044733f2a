#pragma once
// The log target the desktop commands write under.

#include <string_view>

namespace mirrowdale::shell_logic {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::commands";

}  // namespace mirrowdale::shell_logic
