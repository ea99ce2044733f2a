#pragma once
// The log target the task queue write under.

#include <string_view>

namespace mirrowdale::services::task_queue {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::services::task_queue";

}  // namespace mirrowdale::services::task_queue
