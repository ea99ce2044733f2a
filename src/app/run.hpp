#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commands/direct_file.hpp"
#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"
#include "shell_logic/svp_runtime.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::app {

// Starts the application and returns the process exit code: prepares the environment, builds
// the application context on a thread of its own (8 MiB stack), builds the desktop shell with
// `make_shell` and runs its event loop. 101 when start-up fails before the loop runs. When the
// loop has ended the shell's async runtime and the server's lanes are stopped and the logger
// flushed; the shell itself
// is kept until the process ends, since work on the blocking pool may still reach it.
//
// With `prepare_before_shell`, a process that is the one instance (or runs without the single
// instance) prepares its state and server on a thread of its own before `make_shell` is called,
// so the server answers while the shell is still being loaded and built; the shell then shares
// the runtime and the asset scope they were prepared with. Only the process entry asks for it:
// a factory that builds no real shell (the tests') never gets a real state behind it. With
// `preload_shell` as well, that process calls it on its main thread while the state is prepared
// (it loads the shell's libraries), once the threads the preparation needs are started.
struct RunOptions {
    bool prepare_before_shell = false;
    void (*preload_shell)() = nullptr;
};
int run(int argc, char** argv, const shell_logic::ShellFactory& make_shell, RunOptions run_options = {});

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

// What the part of the start that needs no window hands the setup hook.
struct PreparedStart {
    std::filesystem::path data_dir;
    std::uint16_t port = 0;
    std::optional<state::AppState> state;
};

// The first half of the setup hook, which touches no window and may run on any thread while the
// GUI thread builds the main window: installs the log file, decides the data directory and the
// port, probes the main database, builds the application state, gives it the shell's asset
// scope, and starts the HTTP server and the start-up job on the shell's runtime. Fails with the
// hook's error texts.
std::expected<PreparedStart, std::string> prepare_start(shell_logic::AppHandle& app, const SetupInputs& inputs = {});
// The same on the runtime and asset scope the shell will be given, before the shell exists.
std::expected<PreparedStart, std::string> prepare_start(util::Runtime& runtime, shell_logic::AssetScope& asset_scope,
                                                        const SetupInputs& inputs);

// The second half, on the GUI thread once `prepare_start` has returned: hands the shell its
// shared states, starts the frame interpolation bridge, tunes the webview, builds the tray and
// shows the main window. A failed preparation fails it with the same error.
std::expected<void, std::string> finish_setup(shell_logic::AppHandle& app, const SetupInputs& inputs,
                                              std::expected<PreparedStart, std::string> prepared);

// The setup hook: called once on the GUI thread when the loop is ready, before any IPC call,
// window or tray event is dispatched. It installs the log file, decides the data directory and
// the port, builds the application state and hands the shell its shared states — looked up by
// type: `state::AppState`, `shell_logic::SvpRuntime` and `shell_logic::QuitFlag` — grants the
// webview's asset scope to the state, starts the HTTP server and the start-up job on the shell's
// runtime, builds the tray and shows the main window. A failure ends the process with
// "Failed to setup app: {}". `prepare_start` and then `finish_setup`.
std::expected<void, std::string> setup_app(shell_logic::AppHandle& app, const SetupInputs& inputs = {});

}  // namespace mirrowdale::app
