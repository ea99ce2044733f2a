#pragma once
// The log target the directory watcher write under.

#include <string_view>

namespace mirrowdale::services {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::services::directory_watcher";

}  // namespace mirrowdale::services
