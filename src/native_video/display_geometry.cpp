#include "native_video/display_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace mirrowdale::native_video {

DisplayGeometry display_geometry(std::uint32_t fw, std::uint32_t fh, double sar, int rotation, int aw, int ah,
                                 std::string_view mode) {
    DisplayGeometry g;
    int r = rotation % 360;
    if (r < 0) r += 360;
    g.quarter_turns = r / 90;
    double w = static_cast<double>(fw) * (std::isfinite(sar) && sar > 0 ? sar : 1.0);
    double h = static_cast<double>(fh);
    if (g.quarter_turns % 2 == 1) std::swap(w, h);
    if (w <= 0 || h <= 0 || aw <= 0 || ah <= 0) return g;
    double scale = 1.0;
    if (mode == "fill")
        scale = std::max(aw / w, ah / h);
    else if (mode != "original")
        scale = std::min(aw / w, ah / h);
    g.width = std::max(1, static_cast<int>(std::lround(w * scale)));
    g.height = std::max(1, static_cast<int>(std::lround(h * scale)));
    g.x = (aw - g.width) / 2;
    g.y = (ah - g.height) / 2;
    return g;
}

Completion completion_for(std::string_view version, std::string_view gl_ext, std::string_view egl_ext) {
    // "OpenGL ES 3.1 Mesa ..." or "OpenGL ES 2.0 ...".
    int major = 0, minor = 0;
    auto at = version.find("OpenGL ES ");
    if (at != std::string_view::npos)
        std::sscanf(std::string(version.substr(at + 10)).c_str(), "%d.%d", &major, &minor);
    if (major >= 3) return Completion::Fence;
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
