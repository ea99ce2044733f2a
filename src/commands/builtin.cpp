/*
 * Registers two synchronous commands, one that reports the application version and one that writes
 * a stage named by the page to the log.
 */
#include "commands/builtin.hpp"

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

void register_builtin_commands(CommandTable& table) {
    table.add_sync("get_app_version", [](Call& call) -> Outcome {
        return nlohmann::ordered_json(call.handle().context().version.value_or("2.0.4"));
    });
    // The stage must be readable as a string; otherwise the argument's error is the answer and
    // nothing is logged.
    table.add_sync("report_direct_file_stage", [](Call& call) -> Outcome {
        TRY(stage, call.arg<std::string>("stage"));
        util::log::info("mirrowdale_lib::direct_file", "[DirectFile] frontend {}", stage);
        return nullptr;
    });
}

}  // namespace mirrowdale::shell_logic
