#pragma once
// The fourteen native player commands of the web interface (`native_video_open`, …): they move
// the shared NativeVideoState from one media generation to the next, send playback commands to
// the helper and hand placement work to the GUI thread.

#include <expected>
#include <string>

#include "native_video/channels.hpp"
#include "native_video/state.hpp"
#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::shell_logic {

using native_video::send_playback_command;

void register_native_video_commands(CommandTable& table);

}  // namespace mirrowdale::shell_logic
