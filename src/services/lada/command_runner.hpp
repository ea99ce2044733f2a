#pragma once
// Runs one foreign program to its end under a hard time limit and hands back what it printed:
// the program leads its own process group, which is killed whole when it exits (so processes it
// left behind cannot hold its pipes open), when the limit passes and when the caller cancels;
// each output stream is drained all the way but only its first `max_output_bytes` are kept; the
// program can never gain privileges and dies with the thread that started it.  Blocking: callers
// on the async runtime go through util::blocking.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirrowdale::services::lada {

struct ManagedCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::chrono::nanoseconds limit{};
    std::uint64_t max_output_bytes = 65536;
    // Polled at least every 100 ms; set means stop now.
    const std::atomic<bool>* cancel = nullptr;
};

struct ManagedCommandOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::string stderr_text;
    std::optional<int> exit_code;  // absent when a signal ended it
    bool success = false;
};

struct ManagedCommandError {
    enum class Kind { Spawn, TimedOut, Wait, Cancelled };
    Kind kind;
    std::string detail;
    std::chrono::nanoseconds limit{};
    // "failed to spawn managed command: {}", "managed command timed out after {:.1} seconds", ...
    std::string display() const;
};

std::expected<ManagedCommandOutput, ManagedCommandError> run_managed_command(const ManagedCommand& command);

// Seconds with one digit after the point, as the time-out messages write them (300 s: "300.0").
std::string limit_seconds_text(std::chrono::nanoseconds limit);

}  // namespace mirrowdale::services::lada
