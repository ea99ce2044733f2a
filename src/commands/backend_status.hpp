#pragma once
// The commands through which the page in the main window asks about the embedded HTTP server:
// its port, whether it has come up, and how the shell describes it. They only read the
// application state; the start, stop and restart commands are offered to the page and change
// nothing, since the server runs from start-up to the end of the process.

#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::commands {

void register_backend_commands(shell_logic::CommandTable& table);

}  // namespace mirrowdale::commands
