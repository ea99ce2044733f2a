#pragma once
// Where a frame lands in its GL area: fitted inside, filling it (cropped), or at its own size,
// centred, with the pixel aspect ratio and quarter turns applied.

#include <cstdint>
#include <string_view>

namespace mirrowdale::native_video {

struct DisplayGeometry {
    int x = 0, y = 0, width = 0, height = 0;  // the frame's rectangle in area pixels (may exceed the area)
    int quarter_turns = 0;
};

DisplayGeometry display_geometry(std::uint32_t frame_width, std::uint32_t frame_height, double sample_aspect_ratio,
                                 int rotation_degrees, int area_width, int area_height, std::string_view mode);

// After each draw the GPU's completion is awaited with a fence where GLES 3.0 or the
// GL_OES_EGL_sync / EGL_KHR_fence_sync path exists, and with glFinish elsewhere.
enum class Completion { Fence, Finish };
Completion completion_for(std::string_view gl_version, std::string_view gl_extensions, std::string_view egl_extensions);

}  // namespace mirrowdale::native_video
