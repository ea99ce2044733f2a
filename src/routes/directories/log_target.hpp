#pragma once
// The log target the directory routes write under.

#include <string_view>

namespace mirrowdale::routes::directories {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::directories";

}  // namespace mirrowdale::routes::directories
