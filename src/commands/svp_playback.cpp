/*
 * Registers the synchronous command that decodes the page's playback update and passes it to the
 * SVP bridge, along with the process's effective user id and a callback for sending events out.
 */
#include "commands/svp_playback.hpp"

#include <unistd.h>

#include "shell_logic/app_handle.hpp"
#include "shell_logic/svp_bridge.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

void register_svp_playback_command(CommandTable& table) {
    table.add_sync("update_svp_manager_playback", [](Call& call) -> Outcome {
        TRY(bridge, call.state<SvpRuntime>("bridge"));
        TRY(update, call.arg_with<SvpPlaybackUpdate>("update", read_svp_playback_update));
        auto& handle = call.handle();
        // The emitter borrows the handle, so it must not outlive it.
        const SvpEmit emit = [&handle](std::string_view event, const util::ordered_json& payload) {
            handle.emit_json_text(event, util::to_compact(payload));
        };
        TRY_OK(update_svp_manager_playback(*bridge, update, emit, ::geteuid()));
        return nullptr;
    });
}

}  // namespace mirrowdale::shell_logic
