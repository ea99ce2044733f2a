#pragma once
// The log target the native player's command side write under.

#include <string_view>

namespace mirrowdale::native_video {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::native_video::commands";

}  // namespace mirrowdale::native_video
