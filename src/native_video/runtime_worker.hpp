#pragma once
// The runtime worker "native-video-notifications": everything the helper thread receives passes
// through here. Helper events of the current generation update the shared state, reach the GTK
// side as GUI-thread jobs and the web interface as "native-video-event"; surface packets go to
// the dma-buf registry or the GUI thread, and every frame goes back to the helper; the end of the
// helper retires the runtime and restarts its generation once.

#include <cstdint>

#include "native_video/channels.hpp"
#include "native_video/events.hpp"

namespace mirrowdale::shell_logic {
class AppHandle;
}

namespace mirrowdale::native_video {

struct ShmPresentationCounters;
struct DmabufPresentationCounters;

void run_native_video_runtime(shell_logic::AppHandle& app, HelperControlSender helper_control, RuntimeReceiver inbox,
                              std::uint64_t epoch);

// How many workers are running (they are detached; tests wait for them before their handle goes).
int live_runtime_workers();

// Completes a "diagnostics" event with the GTK side's counters: a surface mode containing
// "shared_memory" takes the shared-memory counters (queue depth and latency too), one containing
// "dmabuf" or "dma_buf" the dma-buf counters; dropped frames add up, saturating.
void merge_diagnostics(NativeVideoEvent& diagnostics, const ShmPresentationCounters& shm,
                       const DmabufPresentationCounters& dmabuf);

// The diagnostics log line.
std::string diagnostics_line(const NativeVideoEvent& diagnostics);

}  // namespace mirrowdale::native_video
