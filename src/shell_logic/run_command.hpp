#pragma once
// Runs a desktop tool (dbus-send, xdg-open) with a time limit: standard input from /dev/null,
// output discarded, killed when the limit passes. Never call it on the GUI thread.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace mirrowdale::shell_logic {

// The tool's exit status, or an error ("timed out after {} ms", or why it could not start).
std::expected<int, std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace mirrowdale::shell_logic
