#pragma once
// The checks a shared-memory surface and its frames pass on the GUI thread before anything is
// mapped or drawn, the mapping itself, and what the YUV shader is told about a frame's colours.
// None of this touches GTK or GL, so it is the same in the program and in its tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "native_video/surface_records.hpp"
#include "native_video/unique_fd.hpp"

namespace mirrowdale::native_video {

// The bytes a shared-memory surface needs: the largest plane end, where the chroma planes of a
// YU12 surface have half the rows.
std::expected<std::uint64_t, std::string> shm_surface_size(const SurfaceDescriptor& descriptor);

// A surface_created message for the shared-memory path, after the descriptor's own validation.
std::expected<void, std::string> check_shm_surface(const SurfaceDescriptor& descriptor, std::size_t fd_count);

// A frame_ready message. `registry_generation` is the generation of the mapped surfaces (none
// before the first); `buffer_known` whether the frame's buffer is among them.
std::expected<void, std::string> check_shm_frame_ready(const SurfaceFrameReady& frame, std::size_t fd_count,
                                                       std::optional<std::uint64_t> registry_generation,
                                                       bool buffer_known);

// A read-only view of exactly `size` bytes of a shared-memory buffer; unmapped when dropped.
class ShmMapping {
public:
    ShmMapping() = default;
    ShmMapping(void* address, std::size_t size) : address_(address), size_(size) {}
    ShmMapping(ShmMapping&& o) noexcept : address_(o.address_), size_(o.size_) { o.address_ = nullptr; }
    ShmMapping& operator=(ShmMapping&& o) noexcept;
    ShmMapping(const ShmMapping&) = delete;
    ShmMapping& operator=(const ShmMapping&) = delete;
    ~ShmMapping();
    const void* address() const { return address_; }
    std::size_t size() const { return size_; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

// Checks that the buffer behind `fd` holds `size` bytes and maps exactly that much.
std::expected<ShmMapping, std::string> map_shm_surface(int fd, std::uint64_t size);

// The YUV shader's colour uniforms: the matrix (0 BT.601, 1 BT.709, 2 BT.2020) and the range.
// Without a colour space the frame is taken as BT.709; without a range, as limited.
struct YuvColour {
    int matrix = 1;
    bool full_range = false;
};
YuvColour yuv_colour_for(const SurfaceDescriptor& descriptor);

// Whether the shared-memory area's context has GL sync objects (OpenGL ES 3, desktop GL 3.2 or
// GL_ARB_sync, or GL_OES_EGL_sync with EGL_KHR_fence_sync): its drawn frames then go back after a
// fence, else after glFinish.
bool shm_fences_available(std::string_view gl_version, std::string_view gl_extensions, std::string_view egl_extensions);

// What an EGL extension list says of DMA-BUF import: the exact token
// "EGL_EXT_image_dma_buf_import", and with it "EGL_EXT_image_dma_buf_import_modifiers". Names are
// split at ASCII white space.
struct DmabufImportFlags {
    bool import = false;
    bool modifiers = false;
};
DmabufImportFlags dmabuf_import_flags(std::string_view egl_extensions);

// The GL area's shaders (GLSL ES 1.00, valid desktop GLSL 1.10 too).
extern const char* const kShmVertexShader;
extern const char* const kRgbaFragmentShader;
extern const char* const kYuvFragmentShader;

}  // namespace mirrowdale::native_video
