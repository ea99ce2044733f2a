#pragma once
// The log target thumbnail making (the importer's) write under.

#include <string_view>

namespace mirrowdale::services {

inline constexpr std::string_view kThumbnailLogTarget = "mirrowdale_lib::services::importer";

}  // namespace mirrowdale::services
