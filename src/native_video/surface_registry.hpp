#pragma once
// The runtime worker's dma-buf surfaces of one generation: each buffer's descriptor and the
// descriptors that back it, and the consumer lease that marks a buffer as held while one of its
// frames is being imported. Owned by one worker thread; nothing here is locked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_video/channels.hpp"
#include "native_video/surface_records.hpp"

namespace mirrowdale::shell_logic {
class AppHandle;
}

namespace mirrowdale::native_video {

class NativeVideoState;

struct ConsumerLease {
    std::uint64_t sequence = 0;
    UniqueFd fence;
};

struct SurfaceRegistryEntry {
    std::uint32_t buffer_id = 0;
    std::optional<ConsumerLease> lease;
    SurfaceDescriptor descriptor;
    std::vector<UniqueFd> fds;
};

class SurfaceRegistry {
public:
    std::optional<std::uint64_t> generation;
    std::unordered_map<std::uint32_t, SurfaceRegistryEntry> entries;
    std::uint64_t consumed_frames = 0;

    std::expected<void, std::string> register_surface(const SurfaceChannelMessage& message, std::vector<UniqueFd> fds);
    void clear();
    bool holds(std::uint64_t generation, std::uint32_t buffer_id) const;
    std::expected<void, std::string> release_lease(const SurfaceFrameRelease& release);
};

// How a frame is imported on the GUI thread. The worker waits up to `limit` for the answer.
struct DmabufImport {
    shell_logic::AppHandle* app = nullptr;
    NativeVideoState* state = nullptr;
    std::chrono::milliseconds limit{2000};
};

// Leases the buffer, imports the frame (or consumes it at once without an overlay), ends the
// lease and always hands the frame back on `helper_control`; failures are emitted as
// "native-video-runtime-error".
void consume_dmabuf_frame(SurfaceRegistry& registry, const SurfaceChannelMessage& message, std::vector<UniqueFd> fds,
                          const DmabufImport& import, const HelperControlSender& helper_control);

}  // namespace mirrowdale::native_video
