#pragma once
// The few command bodies that live beside the dispatcher and need nothing but the shell:
// `get_app_version` and `report_direct_file_stage`.

#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::shell_logic {

void register_builtin_commands(CommandTable& table);

}  // namespace mirrowdale::shell_logic
