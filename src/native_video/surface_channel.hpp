#pragma once
// The surface channel: a sequenced-packet socket pair shared with the helper. Each packet is one
// JSON message tagged by "type" with up to five descriptors beside it as SCM_RIGHTS. The program
// receives surfaces, frames and releases, and sends only frame releases.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "native_video/surface_records.hpp"
#include "native_video/unique_fd.hpp"

namespace mirrowdale::native_video {

inline constexpr std::size_t kMaxSurfacePacketBytes = 65536;
inline constexpr std::size_t kMaxSurfaceDescriptors = 5;
inline constexpr std::size_t kSurfaceControlBufferBytes = 40;

struct SurfaceCreated {
    SurfaceDescriptor descriptor;
};
struct FrameReady {
    SurfaceFrameReady frame;
};
struct FrameRelease {
    SurfaceFrameRelease release;
};
using SurfaceChannelMessage = std::variant<SurfaceCreated, FrameReady, FrameRelease>;

// A received message with the descriptors that came with it (owned: closed when dropped).
struct SurfacePacket {
    SurfaceChannelMessage message;
    std::vector<UniqueFd> fds;
};

// The generation a message belongs to.
std::uint64_t message_generation(const SurfaceChannelMessage& message);

std::expected<SurfaceChannelMessage, std::string> parse_surface_message(std::string_view payload);

// One packet from the program's end; every descriptor is closed on failure.
std::expected<SurfacePacket, std::string> receive_surface_packet(int socket);

// {"type":"frame_release","release":{"generation":G,"buffer_id":B,"sequence":S}}
std::string frame_release_packet(const SurfaceFrameRelease& release);
std::expected<void, std::string> send_frame_release(int socket, const SurfaceFrameRelease& release);

}  // namespace mirrowdale::native_video
