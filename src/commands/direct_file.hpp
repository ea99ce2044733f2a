#pragma once
// The IPC commands of direct media files: the file dialog (`pick_direct_media_file`), the file
// named on the command line (`take_startup_media_file`) and giving a file up
// (`release_direct_media_file`). They read the token map of the application state, managed by
// the shell as `state::AppState`.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "direct_file/record.hpp"
#include "state/app_state.hpp"
#include "shell_logic/dispatcher.hpp"
#include "shell_logic/launch_args.hpp"

namespace mirrowdale::direct_file {

// The media file of the command line, unregistered until the web interface takes it, once.
struct StartupMediaFile {
    std::mutex mutex;
    std::optional<DirectFileRecord> record;
};

// What the setup hook hands the shell as `StartupMediaFile`: the record of the command line's
// media argument with its --svp and --mute switches, or an empty slot when there is none or it is
// not a usable media file (that is not logged). Probes a video, so it takes up to the probe's limit.
std::shared_ptr<StartupMediaFile> capture_startup_media(const shell_logic::LaunchArgs& args,
                                                        const ProbeOptions& probe = {});

// Registers the record's canonical path under a new token (revoking every earlier one) and fills
// the record's token and URL.
void register_direct_file(const state::AppState& state, DirectFileRecord& record);

struct DirectFileCommandOptions {
    ProbeOptions probe;
};

void register_direct_file_commands(shell_logic::CommandTable& table, DirectFileCommandOptions options = {});

}  // namespace mirrowdale::direct_file
