#pragma once
// The records of the surface channel: a surface the helper announces (its size, display
// geometry, format, memory kind and layout), a frame it has written into one, and the release
// that hands the frame back. Plus the checks a surface must pass before anything maps or
// imports it, and the EGL attribute list of a two-plane NV12 dma-buf surface.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "native_video/json_value.hpp"

namespace mirrowdale::native_video {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
inline constexpr std::uint32_t kFourccYU12 = fourcc('Y', 'U', '1', '2');  // 0x32315559
inline constexpr std::uint32_t kFourccAB24 = fourcc('A', 'B', '2', '4');  // 0x34324241
inline constexpr std::uint32_t kFourccNV12 = fourcc('N', 'V', '1', '2');  // 0x3231564E
inline constexpr std::uint32_t kFourccR8 = fourcc('R', '8', ' ', ' ');    // 0x20203852
inline constexpr std::uint32_t kFourccGR88 = fourcc('G', 'R', '8', '8');  // 0x38385247
inline constexpr std::uint64_t kNoModifier = ~std::uint64_t{0};

enum class SurfaceHandleKind { DmaBuf, SharedMemory };

struct SurfacePlane {
    std::uint32_t stride = 0;
    std::uint32_t offset = 0;
};

struct DmabufObject {
    std::uint64_t size = 0;
    std::uint64_t modifier = kNoModifier;
};

struct DmabufPlane {
    std::uint32_t object_index = 0;
    std::uint32_t stride = 0;
    std::uint32_t offset = 0;
};

struct DmabufLayer {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<DmabufPlane> planes;
};

struct DmabufLayout {
    std::vector<DmabufObject> objects;
    std::vector<DmabufLayer> layers;
};

struct SurfaceDescriptor {
    std::uint64_t generation = 0;
    std::uint32_t buffer_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double sample_aspect_ratio = 1.0;
    std::int32_t rotation_degrees = 0;
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    SurfaceHandleKind handle_kind = SurfaceHandleKind::SharedMemory;
    bool reusable_dmabuf = false;
    std::optional<std::string> producer_drm_node;
    std::optional<std::string> color_space;      // bt601, bt709, bt2020
    std::optional<std::string> color_range;      // narrow, full
    std::optional<std::string> chroma_location;  // left, center, top_left, top
    std::vector<SurfacePlane> planes;
    std::optional<DmabufLayout> dmabuf;
};

struct SurfaceFrameReady {
    std::uint64_t generation = 0;
    std::uint32_t buffer_id = 0;
    std::uint64_t sequence = 0;
    double pts_seconds = 0;
    bool has_native_fence = false;
};

struct SurfaceFrameRelease {
    std::uint64_t generation = 0;
    std::uint32_t buffer_id = 0;
    std::uint64_t sequence = 0;
    bool operator==(const SurfaceFrameRelease&) const = default;
};

std::expected<SurfaceDescriptor, std::string> read_surface_descriptor(const JValue& value);
std::expected<SurfaceFrameReady, std::string> read_frame_ready(const JValue& value);
std::expected<SurfaceFrameRelease, std::string> read_frame_release(const JValue& value);
std::string frame_release_json(const SurfaceFrameRelease& release);

// Descriptors are plain values; copying one is the deep copy the registry and the GUI thread keep.
inline SurfaceDescriptor clone_surface_descriptor(const SurfaceDescriptor& d) { return d; }

// The surface's own consistency and its agreement with the number of descriptors that came
// with it; the first rule broken decides the text.
std::expected<void, std::string> validate_surface_descriptor(const SurfaceDescriptor& d, std::size_t received);

struct DmabufEglAttributes {
    std::vector<std::int32_t> attributes;  // key/value pairs, ending with EGL_NONE
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fourcc = kFourccNV12;
};

// The attribute list for eglCreateImageKHR(EGL_LINUX_DMA_BUF_EXT) of a two-plane NV12 surface:
// 27 entries, 31 when one plane's object has a modifier, 35 when both have. `fds` are the
// surface's descriptors in object order; their numbers are copied, never taken.
std::expected<DmabufEglAttributes, std::string> build_dmabuf_egl_attributes(const SurfaceDescriptor& d,
                                                                            const std::vector<int>& fds);

}  // namespace mirrowdale::native_video
