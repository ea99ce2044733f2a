#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commands/direct_file.hpp"
#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"
#include "shell_logic/svp_runtime.hpp"

namespace mirrowdale::app {

// Starts the application and returns the process exit code: prepares the environment, builds
// the application context on a thread of its own (8 MiB stack), builds the desktop shell with
// `make_shell` and runs its event loop. 101 when start-up fails before the loop runs. When the
// loop has ended the shell's async runtime and the server's lanes are stopped and the logger
// flushed; the shell itself
// is kept until the process ends, since work on the blocking pool may still reach it.
int run(int argc, char** argv, const shell_logic::ShellFactory& make_shell);

// Ends the process with `code` once `run` has returned: flushes the logger and leaves without
// running the destructors of objects that threads of the blocking pool may still be using.
[[noreturn]] void end_process(int code);

// Builds the application context on a separate thread with an 8 MiB stack.
std::expected<config::AppContext, std::string> build_context_on_thread();

// What `run` prepares for the setup hook before the loop starts.
struct SetupInputs {
    shell_logic::SvpRuntime svp;
    // The media file named on the command line, probed before the loop runs (empty slot when none).
    std::shared_ptr<direct_file::StartupMediaFile> startup_media;
    // The lanes the HTTP server's connections live on (`util::IoLanes`); empty keeps them on the
    // shell's runtime.
    std::vector<boost::asio::any_io_executor> connection_executors;
};

// The setup hook: called once on the GUI thread when the loop is ready, before any IPC call,
// window or tray event is dispatched. It installs the log file, decides the data directory and
// the port, builds the application state and hands the shell its shared states — looked up by
// type: `state::AppState`, `shell_logic::SvpRuntime` and `shell_logic::QuitFlag` — grants the
// webview's asset scope to the state, starts the HTTP server and the start-up job on the shell's
// runtime, builds the tray and shows the main window. A failure ends the process with
// "Failed to setup app: {}".
std::expected<void, std::string> setup_app(shell_logic::AppHandle& app, const SetupInputs& inputs = {});

}  // namespace mirrowdale::app
