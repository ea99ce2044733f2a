#pragma once
// The log target the listener, its sessions and the router write under.

#include <string_view>

namespace mirrowdale::server {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::server";

}  // namespace mirrowdale::server
