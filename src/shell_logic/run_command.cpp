/*
 * Starts the tool through util::run with its arguments and time limit, and folds the outcome into
 * one number or an error text.
 */
#include "shell_logic/run_command.hpp"

#include <fmt/format.h>

#include "util/subprocess.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

std::expected<int, std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::unexpected(std::string("no program given"));
    util::RunOptions options;
    options.spawn.argv = argv;
    // Nobody reads what the tool says: whatever it writes is drained and dropped.
    options.max_stdout_bytes = 0;
    options.max_stderr_bytes = 0;
    options.timeout = limit;
    TRY(result, util::run(options));
    if (result.timed_out) return std::unexpected(fmt::format("{} timed out after {} ms", argv[0], limit.count()));
    const auto& status = result.status;
    // A tool ended by a signal has no code and gets 128 plus the signal number, so signal 9 gives
    // 137.
    return status.code ? *status.code : 128 + status.signal.value_or(0);
}

}  // namespace mirrowdale::shell_logic
