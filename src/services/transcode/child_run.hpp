#pragma once
// Runs one short-lived tool (ffprobe, an ffmpeg scan) to its end while watching a stop condition,
// so that a probe or scan can be given up at once: when `abandoned` turns true, or the time limit
// passes, the child is killed and nothing is answered.  A caller that reads standard output as it
// comes may also end the run as soon as it has learned enough.  Blocking: call it on the blocking
// pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::transcode {

struct ToolOutput {
    int exit_code = -1;  // -1 when a signal ended it
    std::string out;
    std::string err;
    // The output consumer had enough and the tool was killed: `exit_code` says nothing then.
    bool cut_short = false;
    bool success() const { return exit_code == 0 && !cut_short; }
};

// Receives standard output piece by piece, in place of `out`; answering true kills the tool.
using OutputConsumer = std::function<bool(std::string_view piece)>;

// Nothing when the tool could not start, was abandoned or ran out of time.  Output past 1 MiB a
// stream is read and dropped (what a consumer is given is not bounded).
std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, const std::function<bool()>& abandoned,
                                   std::chrono::milliseconds limit = std::chrono::seconds(120),
                                   const OutputConsumer& consume_out = {});

}  // namespace mirrowdale::services::transcode
