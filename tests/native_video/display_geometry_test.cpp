// Where a frame lands in its GL area, and how GPU completion is awaited.

#include <gtest/gtest.h>

#include "native_video/display_geometry.hpp"

namespace mirrowdale::native_video {
namespace {

TEST(DisplayGeometry, FitFillOriginalAspectAndTurns) {
    struct Case {
        std::uint32_t fw, fh;
        double sar;
        int rotation, aw, ah;
        const char* mode;
        DisplayGeometry expected;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 1.0, 0, 960, 960, "fit", {0, 210, 960, 540, 0}},
        {1920, 1080, 1.0, 0, 960, 960, "fill", {-373, 0, 1707, 960, 0}},
        {640, 360, 1.0, 0, 960, 540, "original", {160, 90, 640, 360, 0}},
        {720, 576, 16.0 / 15.0, 0, 768, 576, "fit", {0, 0, 768, 576, 0}},
        {1920, 1080, 1.0, -90, 1080, 1920, "fit", {0, 0, 1080, 1920, 3}},
        {1920, 1080, 1.0, 0, 0, 100, "fit", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto g = display_geometry(c.fw, c.fh, c.sar, c.rotation, c.aw, c.ah, c.mode);
        EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height, g.quarter_turns),
                  std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height, c.expected.quarter_turns))
            << c.fw << "x" << c.fh << " " << c.mode;
    }
}

TEST(GpuCompletion, FencesOnlyWhereTheContextHasThem) {
    EXPECT_EQ(completion_for("OpenGL ES 3.1 Mesa 22.3.6", "", ""), Completion::Fence);
    EXPECT_EQ(completion_for("OpenGL ES 2.0 Mesa", "GL_OES_EGL_sync GL_OES_texture_npot", "EGL_KHR_fence_sync"),
              Completion::Fence);
    EXPECT_EQ(completion_for("OpenGL ES 2.0 Mesa", "GL_OES_EGL_sync_extra", "EGL_KHR_fence_sync"), Completion::Finish);
    EXPECT_EQ(completion_for("OpenGL ES 2.0 Mesa", "GL_OES_EGL_sync", ""), Completion::Finish);
    EXPECT_EQ(completion_for("4.5 (Compatibility Profile) Mesa 22.3.6", "", ""), Completion::Finish);
}

}  // namespace
}  // namespace mirrowdale::native_video
