#pragma once
// Where a frame lands in its GL area: fitted inside, filling it (with a crop window of the
// texture), or at its own size, centred, with the pixel aspect ratio and quarter turns applied.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirrowdale::native_video {

struct DisplayGeometry {
    double dest_x = 0, dest_y = 0, dest_width = 0, dest_height = 0;  // logical units, top-left origin
    std::int32_t pixel_x = 0, pixel_y = 0;                           // device pixels, bottom-left origin
    std::int32_t pixel_width = 1, pixel_height = 1;
    std::array<float, 4> uv_crop{0.0f, 0.0f, 1.0f, 1.0f};  // left, top, right, bottom
    std::uint8_t quarter_turns = 0;
};

// Clockwise quarter turns for a rotation in degrees; refuses anything but multiples of 90.
std::expected<std::uint8_t, std::string> quarter_turns_from_degrees(std::int32_t degrees);

// `mode` is "fit", "fill" or "original" (anything else is taken as "fit").
std::expected<DisplayGeometry, std::string> compute_display_geometry(std::uint32_t source_width,
                                                                     std::uint32_t source_height, std::int32_t rotation,
                                                                     std::int32_t area_width, std::int32_t area_height,
                                                                     double sample_aspect_ratio, double scale_factor,
                                                                     std::string_view mode);

// After each draw the GPU's completion is awaited with a fence where GLES 3.0 or the
// GL_OES_EGL_sync / EGL_KHR_fence_sync path exists, and with glFinish elsewhere.
enum class Completion { Fence, Finish };
Completion completion_for(std::string_view gl_version, std::string_view gl_extensions, std::string_view egl_extensions);

}  // namespace mirrowdale::native_video
