#pragma once
// The log target the add-on manager write under.

#include <string_view>

namespace mirrowdale::services::addons {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::addons::manager";

}  // namespace mirrowdale::services::addons
