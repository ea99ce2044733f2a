#pragma once
// The log target the maintenance routes write under.

#include <string_view>

namespace mirrowdale::routes::maintenance {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::maintenance";

}  // namespace mirrowdale::routes::maintenance
