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

// The single path by which playback controls reach the helper; refuses open_media and
// close_media, which belong to the open and show-image commands.
std::expected<void, std::string> send_playback_command(native_video::NativeVideoState& state,
                                                       native_video::HelperCommand command);

void register_native_video_commands(CommandTable& table);

}  // namespace mirrowdale::shell_logic
