#pragma once
// How the desktop application ends in order, whoever asks: the tray's "Quit", the `quit_app`
// command, or an exit request of the desktop (SIGTERM, SIGINT). Each runs `graceful_shutdown`:
// the application state's stop work once per process, then the quit flag, then the event loop
// is asked to exit with code 0. When the loop has ended, `run` stops the async runtime and
// flushes the logger, and the process ends with the loop's code.

#include <boost/asio/awaitable.hpp>

#include "shell_logic/app_handle.hpp"
#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::app {

// Never fails. Later callers wait for the first one's stop work and then also ask for the exit.
boost::asio::awaitable<void> graceful_shutdown(shell_logic::AppHandle& app);

// Starts `graceful_shutdown` as a task of its own on the shell's runtime; nobody waits for it.
// The shell's quit handler.
void start_graceful_shutdown(shell_logic::AppHandle& app);

// `quit_app`: awaits `graceful_shutdown` in its own task, then answers null as the process ends.
void register_quit_command(shell_logic::CommandTable& table);

}  // namespace mirrowdale::app
