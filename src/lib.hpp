#pragma once

#include <expected>
#include <string>

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale {

// Starts the application and returns the process exit code: prepares the environment, builds
// the application context on a thread of its own (8 MiB stack), builds the desktop shell with
// `make_shell` and runs its event loop. 101 when start-up fails before the loop runs.
int run(int argc, char** argv, const shell_logic::ShellFactory& make_shell);

// Builds the application context on a separate thread with an 8 MiB stack.
std::expected<config::AppContext, std::string> build_context_on_thread();

// The setup hook: called once on the GUI thread when the loop is ready, before any IPC call,
// window or tray event is dispatched. It must show the main window when it succeeds; a failure
// ends the process with "Failed to setup app: {}".
std::expected<void, std::string> setup_app(shell_logic::AppHandle& app);

}  // namespace mirrowdale
