#include "commands/svp_playback.hpp"

#include <unistd.h>

#include "shell_logic/app_handle.hpp"
#include "shell_logic/svp_bridge.hpp"

namespace mirrowdale::shell_logic {

void register_svp_playback_command(CommandTable& table) {
    table.add_sync("update_svp_manager_playback", [](Call& call) -> Outcome {
        auto bridge = call.state<SvpRuntime>("bridge");
        if (!bridge) return std::unexpected(bridge.error());
        auto update = call.arg_with<SvpPlaybackUpdate>("update", read_svp_playback_update);
        if (!update) return std::unexpected(update.error());
        auto& handle = call.handle();
        const SvpEmit emit = [&handle](std::string_view event, const util::ordered_json& payload) {
            handle.emit_json_text(event, util::to_compact(payload));
        };
        if (auto stored = update_svp_manager_playback(**bridge, *update, emit, ::geteuid()); !stored)
            return std::unexpected(stored.error());
        return nullptr;
    });
}

}  // namespace mirrowdale::shell_logic
