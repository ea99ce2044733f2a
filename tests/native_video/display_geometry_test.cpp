// Where a frame lands in its GL area, and how GPU completion is awaited.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "native_video/display_geometry.hpp"

namespace mirrowdale::native_video {
namespace {

// Fit takes the smaller ratio: 1920x800 in 1280x720 scales by 2/3 to a height of 533.33, leaving
// 93.33 above. A quarter turn swaps the sides first, so 1920x1080 becomes 405 wide and starts at
// 437.5. Fill keeps the whole area and trims the picture instead: in a 1000x1000 area 1920x1080
// would be 1777.78 wide, so 0.5625 of it shows, from 0.21875 to 0.78125.
TEST(DisplayGeometry, FitFillOriginalAspectAndTurns) {
    // The d fields are in the area's units; the p fields are the same rectangle multiplied by
    // scale and rounded, but at least one pixel in size, as the 0.01 case shows. Turns are reduced
    // to 0 to 3, so -90 gives 3 and 450 gives 1.
    struct Case {
        std::uint32_t sw, sh;
        int rotation, aw, ah;
        double sar, scale;
        const char* mode;
        double dx, dy, dw, dh;
        std::int32_t px, py, pw, ph;
        std::array<float, 4> crop;
        int turns;
    };
    const std::array<float, 4> whole{0, 0, 1, 1};
    const std::vector<Case> cases = {
        {1920, 1080, 0, 1280, 720, 1, 1, "fit", 0, 0, 1280, 720, 0, 0, 1280, 720, whole, 0},
        {1920, 800, 0, 1280, 720, 1, 1, "fit", 0, 280.0 / 3, 1280, 1600.0 / 3, 0, 93, 1280, 533, whole, 0},
        {1920, 1080, 90, 1280, 720, 1, 1, "fit", 437.5, 0, 405, 720, 438, 0, 405, 720, whole, 1},
        {1920, 1080, -90, 1280, 720, 1, 2, "fit", 437.5, 0, 405, 720, 875, 0, 810, 1440, whole, 3},
        {1920, 1080, 450, 1280, 720, 1, 1, "fit", 437.5, 0, 405, 720, 438, 0, 405, 720, whole, 1},
        {720, 576, 0, 1024, 576, 16.0 / 15.0, 1, "fit", 128, 0, 768, 576, 128, 0, 768, 576, whole, 0},
        {1920, 1080, 0, 1000, 1000, 1, 1, "fill", 0, 0, 1000, 1000, 0, 0, 1000, 1000, {0.21875f, 0, 0.78125f, 1}, 0},
        {1080,
         1920,
         0,
         1280,
         720,
         1,
         1,
         "fill",
         0,
         0,
         1280,
         720,
         0,
         0,
         1280,
         720,
         {0, 0.341796875f, 1, 0.658203125f},
         0},
        {3840, 2160, 0, 1280, 720, 1, 2, "original", -1280, -720, 3840, 2160, -2560, -1440, 7680, 4320, whole, 0},
        {2, 2, 0, 1, 1, 1, 0.01, "fit", 0, 0, 1, 1, 0, 0, 1, 1, whole, 0},
    };
    for (const auto& c : cases) {
        auto g = compute_display_geometry(c.sw, c.sh, c.rotation, c.aw, c.ah, c.sar, c.scale, c.mode);
        ASSERT_TRUE(g) << g.error();
        const std::string name = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " " + c.mode;
        EXPECT_NEAR(g->dest_x, c.dx, 1e-9) << name;
        EXPECT_NEAR(g->dest_y, c.dy, 1e-9) << name;
        EXPECT_NEAR(g->dest_width, c.dw, 1e-9) << name;
        EXPECT_NEAR(g->dest_height, c.dh, 1e-9) << name;
        EXPECT_EQ(std::tie(g->pixel_x, g->pixel_y, g->pixel_width, g->pixel_height), std::tie(c.px, c.py, c.pw, c.ph))
            << name;
        // Exact comparison works here because the expected crop edges are binary fractions that a
        // float holds without rounding.
        EXPECT_EQ(g->uv_crop, c.crop) << name;
        EXPECT_EQ(g->quarter_turns, c.turns) << name;
    }
}

TEST(DisplayGeometry, RefusesBadInputInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Success yields an empty string, so input that is wrongly accepted fails the comparison with
    // the expected message.
    auto error = [](std::uint32_t sw, std::uint32_t sh, int rotation, double sar, double scale, int ah = 720) {
        auto g = compute_display_geometry(sw, sh, rotation, 1280, ah, sar, scale, "fit");
        return g ? std::string() : g.error();
    };
    const std::string invalid = "display geometry input is invalid";
    EXPECT_EQ(error(0, 1080, 0, 1, 1), invalid);
    EXPECT_EQ(error(1920, 0, 0, 1, 1), invalid);
    // NaN compares false with everything, so a test for zero or less would not catch it.
    for (double sar : {0.0, -1.0, nan, inf}) EXPECT_EQ(error(1920, 1080, 0, sar, 1), invalid) << sar;
    EXPECT_EQ(error(1920, 1080, 0, 1, 0), invalid);
    EXPECT_EQ(error(1920, 1080, 0, 1, 1, 0), invalid);
    // 2147483648 is one more than a signed 32-bit integer holds. The other arguments are bad too,
    // which pins the width check as the first to report.
    EXPECT_EQ(error(2147483648u, 0, 45, nan, 0), "source width does not fit display geometry");
    EXPECT_EQ(error(1920, 2147483648u, 0, 1, 1), "source height does not fit display geometry");
    EXPECT_EQ(error(1920, 1080, 45, 1, 1), "display rotation must be a multiple of 90 degrees");
}

// An ES 3 context needs no extensions for a fence, while ES 2 needs both the GL and the EGL one.
// Names must match whole, so GL_OES_EGL_sync_extra does not count, and the desktop version string
// falls back to Finish despite its higher number.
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
