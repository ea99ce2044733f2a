#pragma once
// Runs one short-lived tool (ffprobe, an ffmpeg scan) to its end while watching a stop condition,
// so that a probe or scan can be given up at once: when `abandoned` turns true, or the time limit
// passes, the child is killed and nothing is answered.  Blocking: call it on the blocking pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirrowdale::services::transcode {

struct ToolOutput {
    int exit_code = -1;  // -1 when a signal ended it
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Nothing when the tool could not start, was abandoned or ran out of time.  Output past 1 MiB a
// stream is read and dropped.
std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, const std::function<bool()>& abandoned,
                                   std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace mirrowdale::services::transcode
