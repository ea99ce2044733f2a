#pragma once
// The log target the web-video routes write under.

#include <string_view>

namespace mirrowdale::routes::svp_web {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::svp_web";

}  // namespace mirrowdale::routes::svp_web
