#pragma once
// `update_svp_manager_playback`: the web player tells the SVP Manager bridge which file it plays
// and in which state, or, with `enabled` false, that interpolation must be switched off.

#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::shell_logic {

void register_svp_playback_command(CommandTable& table);

}  // namespace mirrowdale::shell_logic
