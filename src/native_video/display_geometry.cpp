/*
 * Works out where a video frame lands in its GL area and how the end of a draw is to be awaited.
 * The geometry path normalises the rotation, measures the source as it appears once turned, then
 * either crops the texture or sizes the rectangle, and last converts logical units to device
 * pixels. No state is kept and no GL call is made, so results depend on the arguments alone.
 */
#include "native_video/display_geometry.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace mirrowdale::native_video {

namespace {

// Nearest integer, halves away from zero, saturating at the 32-bit range; NaN gives 0.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    // The bounds are tested before the cast because converting an out-of-range double to an
    // integer is undefined behaviour.
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::expected<std::uint8_t, std::string> quarter_turns_from_degrees(std::int32_t degrees) {
    int r = degrees % 360;
    // C++ keeps the sign of the dividend in a remainder: -90 stays -90, becomes 270 here and gives
    // 3 turns.
    if (r < 0) r += 360;
    if (r % 90 != 0) return std::unexpected(std::string("display rotation must be a multiple of 90 degrees"));
    return static_cast<std::uint8_t>(r / 90);
}

std::expected<DisplayGeometry, std::string> compute_display_geometry(std::uint32_t sw, std::uint32_t sh,
                                                                     std::int32_t rotation, std::int32_t aw_in,
                                                                     std::int32_t ah_in, double sar, double scale,
                                                                     std::string_view mode) {
    if (sw > 2147483647u) return std::unexpected(std::string("source width does not fit display geometry"));
    if (sh > 2147483647u) return std::unexpected(std::string("source height does not fit display geometry"));
    if (sw == 0 || sh == 0 || !std::isfinite(sar) || sar <= 0 || ah_in == 0 || !std::isfinite(scale) || scale <= 0)
        return std::unexpected(std::string("display geometry input is invalid"));
    TRY(turns, quarter_turns_from_degrees(rotation));
    DisplayGeometry g;
    g.quarter_turns = turns;
    const double aw = aw_in, ah = ah_in;
    double dw = static_cast<double>(sw) * sar, dh = static_cast<double>(sh);
    // An odd number of turns swaps the displayed sides; the pixel aspect ratio stays with the
    // source width, which is now the height.
    if (g.quarter_turns % 2 == 1) dw = static_cast<double>(sh), dh = static_cast<double>(sw) * sar;
    if (mode == "fill") {
        g.dest_width = aw, g.dest_height = ah;
        const double af = dw / dh, aa = aw / ah;
        // A source wider than the area loses its left and right edges. With 1600x800 in 800x800,
        // af is 2 and aa is 1, so c is 0.25 and the crop runs from 0.25 to 0.75.
        if (af > aa) {
            const float c = static_cast<float>((1.0 - aa / af) * 0.5);
            g.uv_crop = {c, 0.0f, 1.0f - c, 1.0f};
        } else {
            const float c = static_cast<float>((1.0 - af / aa) * 0.5);
            g.uv_crop = {0.0f, c, 1.0f, 1.0f - c};
        }
    } else {
        const double s = mode == "original" ? 1.0 : std::min(aw / dw, ah / dh);
        g.dest_width = dw * s, g.dest_height = dh * s;
        g.dest_x = (aw - g.dest_width) * 0.5, g.dest_y = (ah - g.dest_height) * 0.5;
        // GL counts rows from the bottom, hence the flip. Fitting 1600x800 into 800x800 at scale 2
        // gives dest_y 200 and height 400, so pixel_y is 2 * (800 - 200 - 400) = 400.
        g.pixel_x = to_i32(scale * g.dest_x);
        g.pixel_y = to_i32(scale * (ah - g.dest_y - g.dest_height));
    }
    g.pixel_width = to_i32(std::max(1.0, std::round(scale * g.dest_width)));
    g.pixel_height = to_i32(std::max(1.0, std::round(scale * g.dest_height)));
    return g;
}

Completion completion_for(std::string_view version, std::string_view gl_ext, std::string_view egl_ext) {
    // "OpenGL ES 3.1 Mesa ..." or "OpenGL ES 2.0 ...".
    int major = 0, minor = 0;
    auto at = version.find("OpenGL ES ");
    if (at != std::string_view::npos)
        std::sscanf(std::string(version.substr(at + 10)).c_str(), "%d.%d", &major, &minor);
    if (major >= 3) return Completion::Fence;
    // Matches whole space-separated names, so a longer name that merely contains the wanted one is
    // passed over and the search goes on.
    auto has = [](std::string_view list, std::string_view name) {
        for (std::size_t pos = list.find(name); pos != std::string_view::npos; pos = list.find(name, pos + 1)) {
            const bool start = pos == 0 || list[pos - 1] == ' ';
            const bool end = pos + name.size() == list.size() || list[pos + name.size()] == ' ';
            if (start && end) return true;
        }
        return false;
    };
    if (has(gl_ext, "GL_OES_EGL_sync") && has(egl_ext, "EGL_KHR_fence_sync")) return Completion::Fence;
    return Completion::Finish;
}

}  // namespace mirrowdale::native_video
