// The shared-memory path's checks on the GUI thread, the mapping of a helper buffer, the YUV
// shader's colours drawn by a real GL context and compared by pixel, and the overlay's margins.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "native_video/hud_controls.hpp"
#include "native_video/shm_frames.hpp"

namespace mirrowdale::native_video {
namespace {

// Runs the shared-memory surface functions on values whose right answer is known beforehand. The
// descriptor tests copy this record, break one field and compare the error text. The mapping test
// uses a real memfd, so the size check meets an actual file. The shader test forks: the child
// makes an EGL context, draws single-valued planes for each matrix and range, compares the pixels
// with a separately computed reference and pipes its findings to the parent. The planes here lie
// without gaps: luma takes 1920 * 1080 = 2073600 bytes, each chroma plane 960 * 540 = 518400.
SurfaceDescriptor yuv_1080() {
    SurfaceDescriptor d;
    d.generation = 4, d.buffer_id = 1, d.width = 1920, d.height = 1080, d.fourcc = kFourccYU12;
    d.planes = {{.stride = 1920, .offset = 0}, {.stride = 960, .offset = 2073600}, {.stride = 960, .offset = 2592000}};
    return d;
}

// Success becomes the empty text, so accepted and refused cases go through the same EXPECT_EQ.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST(ShmSurfaceChecks, SurfaceCreatedNeedsOneDescriptorAndSaneSize) {
    auto d = yuv_1080();
    // The last plane decides the size: V starts at 2592000 and has 540 rows of 960 bytes, which
    // ends at 3110400.
    EXPECT_EQ(*shm_surface_size(d), 3110400u);
    EXPECT_EQ(error_of(check_shm_surface(d, 1)), "");
    EXPECT_EQ(error_of(check_shm_surface(d, 0)), "shared-memory surface requires exactly one fd");
    EXPECT_EQ(error_of(check_shm_surface(d, 2)), "shared-memory surface requires exactly one fd");
    auto dmabuf = d;
    dmabuf.handle_kind = SurfaceHandleKind::DmaBuf;
    EXPECT_EQ(error_of(check_shm_surface(dmabuf, 1)), "DMA-BUF descriptors require the GPU importer");
    // A descriptor without planes has no size at all and is refused with the same text as an
    // overflowing one.
    auto none = d;
    none.planes.clear();
    EXPECT_EQ(error_of(check_shm_surface(none, 1)), "shared-memory surface size overflow");
    // The largest 32-bit offset and stride must be summed in 64 bits. V has 540 rows, half of
    // 1080, so the expected size is far beyond what 32 bits hold and still counts as a valid
    // result.
    auto huge = d;
    huge.planes[2].offset = std::numeric_limits<std::uint32_t>::max();
    huge.planes[2].stride = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(*shm_surface_size(huge), std::uint64_t{0xffffffff} + std::uint64_t{0xffffffff} * 540);
    auto rgba = d;
    rgba.fourcc = kFourccAB24;
    // One packed plane of 1920 * 4 = 7680 bytes a row, counted over all 1080 rows. The offset of
    // 16 is part of the size, because the mapping starts at the beginning of the file.
    rgba.planes = {{.stride = 7680, .offset = 16}};
    EXPECT_EQ(*shm_surface_size(rgba), 16u + 7680u * 1080u);
}

TEST(ShmSurfaceChecks, FrameReadyTexts) {
    // The valid frame that the cases vary: generation 4, timestamp 0.5 and no native fence.
    SurfaceFrameReady f{4, 1, 9, 0.5, false};
    struct Case {
        SurfaceFrameReady frame;
        std::size_t fds;
        // The generation the frame is checked against; nullopt means there is none, which counts
        // as stale just like a different number.
        std::optional<std::uint64_t> registry;
        bool known;
        std::string error;
    };
    // Changes a copy, so each case differs from the valid frame in its own field only and the
    // cases cannot affect one another.
    auto with = [&](auto change) {
        auto g = f;
        change(g);
        return g;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Negative zero passes because it does not compare below zero, while NaN and infinity need a
    // check of their own. A fence has two hurdles: the number of descriptors must agree with the
    // flag, and even a matching fence is then refused on this path.
    const Case cases[] = {
        {f, 0, 4, true, ""},
        {with([](auto& g) { g.pts_seconds = -0.0; }), 0, 4, true, ""},
        {f, 1, 4, true, "frame-ready expected 0 fence descriptors, received 1"},
        {with([](auto& g) { g.has_native_fence = true; }), 0, 4, true,
         "frame-ready expected 1 fence descriptors, received 0"},
        {with([](auto& g) { g.has_native_fence = true; }), 1, 4, true, "native fences require the DMA-BUF importer"},
        {with([&](auto& g) { g.pts_seconds = nan; }), 0, 4, true,
         "frame-ready timestamp must be finite and non-negative"},
        {with([&](auto& g) { g.pts_seconds = inf; }), 0, 4, true,
         "frame-ready timestamp must be finite and non-negative"},
        {with([](auto& g) { g.pts_seconds = -0.5; }), 0, 4, true,
         "frame-ready timestamp must be finite and non-negative"},
        {f, 0, std::nullopt, true, "stale shared-memory frame generation"},
        {f, 0, 3, true, "stale shared-memory frame generation"},
        {f, 0, 4, false, "frame references an unknown shared-memory buffer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(check_shm_frame_ready(c.frame, c.fds, c.registry, c.known)), c.error) << c.error;
}

// One memfd is resized between the calls, so the same descriptor is seen first too short and then
// longer than needed.
TEST(ShmSurfaceChecks, MappingIsCheckedAgainstTheDescriptorSize) {
    const int fd = ::memfd_create("shm-frames-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One byte less than the 3110400 asked for. The mapping has to refuse this, since touching
    // pages beyond the end of a file raises SIGBUS instead of returning an error.
    ASSERT_EQ(::ftruncate(fd, 3110399), 0);
    auto small = map_shm_surface(fd, 3110400);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "shared-memory fd is smaller than its descriptor");
    ASSERT_EQ(::ftruncate(fd, 4000000), 0);
    auto mapped = map_shm_surface(fd, 3110400);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(mapped->size(), 3110400u);  // the planes' bytes, not the whole file
    ::close(fd);
    // The number no longer names an open file, so looking at it fails. Only the start of the text
    // is compared, because the rest describes the system's error.
    auto closed = map_shm_surface(fd, 16);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("failed to inspect shared-memory surface: ")) << closed.error();
}

TEST(ShmSurfaceChecks, ColourUniformsFollowTheDescriptor) {
    struct Case {
        std::optional<std::string> space, range;
        int matrix;
        bool full;
    };
    // Without a colour space the result is matrix 1, the same as for bt709, and without a range it
    // is narrow. The bt2020 case with no range shows that the two defaults apply independently.
    const Case cases[] = {{"bt601", "narrow", 0, false},         {"bt601", "full", 0, true},
                          {"bt709", "narrow", 1, false},         {"bt709", "full", 1, true},
                          {"bt2020", "full", 2, true},           {"bt2020", std::nullopt, 2, false},
                          {std::nullopt, std::nullopt, 1, false}};
    for (const auto& c : cases) {
        auto d = yuv_1080();
        d.color_space = c.space, d.color_range = c.range;
        const auto colour = yuv_colour_for(d);
        EXPECT_EQ(colour.matrix, c.matrix) << c.space.value_or("-");
        EXPECT_EQ(colour.full_range, c.full) << c.range.value_or("-");
    }
}

// The arguments are the GL version text, the GL extensions and the EGL extensions. Sync objects
// are core from OpenGL ES 3.0 and desktop OpenGL 3.2; older contexts need extensions, and which
// ones depends on the kind of context.
TEST(ShmSurfaceChecks, FencesWhereTheContextHasSyncObjects) {
    EXPECT_TRUE(shm_fences_available("OpenGL ES 3.2 Mesa 22.3.6", "", ""));
    // GL_ARB_sync is a desktop extension, so it does not help an ES 2.0 context. The next case has
    // the pair that does: the GL side and the EGL side together.
    EXPECT_FALSE(shm_fences_available("OpenGL ES 2.0 Mesa 22.3.6", "GL_ARB_sync", ""));
    EXPECT_TRUE(shm_fences_available("OpenGL ES 2.0 Mesa", "GL_OES_EGL_sync", "EGL_KHR_fence_sync"));
    EXPECT_TRUE(shm_fences_available("4.5 (Compatibility Profile) Mesa 22.3.6", "", ""));
    EXPECT_TRUE(shm_fences_available("3.2.0 NVIDIA", "", ""));
    // Version 3.1 is just below the desktop limit, and the longer name GL_ARB_syncs must not match
    // as a substring.
    EXPECT_FALSE(shm_fences_available("3.1 Mesa", "GL_ARB_syncs", ""));
    EXPECT_TRUE(shm_fences_available("2.1 Mesa", "GL_EXT_x GL_ARB_sync GL_EXT_y", ""));
    EXPECT_FALSE(shm_fences_available("2.1 Mesa", "", ""));
}

TEST(ShmSurfaceChecks, DmabufImportFlagsTakeExactTokens) {
    struct Case {
        const char* list;
        bool import, modifiers;
    };
    // The import name is a prefix of the modifiers name, so a substring search would wrongly find
    // it in the second list. Modifiers count only together with import itself. Tabs, line ends,
    // form feeds and repeated blanks separate names just as a single space does.
    const Case cases[] = {
        {"EGL_KHR_a EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers", true, true},
        {"EGL_EXT_image_dma_buf_import_modifiers", false, false},
        {"EGL_EXT_image_dma_buf_importer EGL_EXT_image_dma_buf_import_modifiers", false, false},
        {"EGL_KHR_a  \t\nEGL_EXT_image_dma_buf_import\r\f", true, false},
        {"EGL_EXT_image_dma_buf_import\tEGL_EXT_image_dma_buf_import_modifiers\n", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const auto flags = dmabuf_import_flags(c.list);
        EXPECT_EQ(flags.import, c.import) << c.list;
        EXPECT_EQ(flags.modifiers, c.modifiers) << c.list;
    }
}

TEST(OverlayMargins, LiftedByWhatLiesBelowTheWorkArea) {
    // A work area of 1,040 rows under a 40-row panel: a viewport reaching 40 rows below it.
    EXPECT_EQ(overlay_bottom_margins(500, 580, 0, 1040).hud, 52);
    // The viewport ends at 500 + 580 = 1080, 40 rows below 1040. Both base margins, 12 and 92,
    // grow by the same 40.
    EXPECT_EQ(overlay_bottom_margins(500, 580, 0, 1040).subtitle, 132);
    // Here the viewport ends at 60 + 540 = 600, well above 1040. The lift stops at zero, so the
    // margins keep their base values and never shrink.
    EXPECT_EQ(overlay_bottom_margins(60, 540, 0, 1040).hud, 12);
    EXPECT_EQ(overlay_bottom_margins(60, 540, 0, 1040).subtitle, 92);
    // The first two numbers alone add up to more than an int32 holds. The margins must stop at the
    // largest value instead of wrapping to a negative one.
    const auto huge = overlay_bottom_margins(INT32_MAX, INT32_MAX, INT32_MIN, 0);
    EXPECT_EQ(huge.hud, INT32_MAX);
    EXPECT_EQ(huge.subtitle, INT32_MAX);
}

// A GLES 2 context of Mesa's surfaceless platform, drawing into a small texture.
class OffscreenGl {
public:
    // Leaves at the first step that fails with ready_ still false. The members already set tell
    // the destructor how much there is to undo.
    OffscreenGl() {
        // EGL_NO_DISPLAY asks for the client extensions, the only ones that can be queried before
        // a display exists.
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) return;
        display_ = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) return;
        const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // The attributes name no surface type, so EGL looks for its default, window support. The
        // call can succeed with no match at all, which is why the count decides below between a
        // config and EGL_NO_CONFIG_KHR.
        if (!eglChooseConfig(display_, config_attributes, &config, 1, &count)) return;
        // Must come before eglCreateContext, which makes a context for the API bound at that
        // moment.
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context_ =
            eglCreateContext(display_, count > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
        if (context_ == EGL_NO_CONTEXT) return;
        // The context is current without any surface, so there is no default framebuffer and
        // drawing needs a framebuffer object.
        ready_ = eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
    }
    ~OffscreenGl() {
        if (context_ != EGL_NO_CONTEXT) {
            // A context that is still current is only marked for deletion, so it is released
            // first.
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display_, context_);
        }
        if (display_ != EGL_NO_DISPLAY) eglTerminate(display_);
    }
    bool ready() const { return ready_; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    bool ready_ = false;
};

// Returns the shader even if it did not compile; the program then fails to link, which
// draw_and_compare reports in its answer.
GLuint shader(GLenum kind, const char* source) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    EXPECT_NE(ok, 0);
    return s;
}

// Fills a square plane with one value and leaves it bound to the given unit, where the sampler
// uniform expects it. The caller deletes the texture.
GLuint plane_texture(int unit, std::uint8_t value, int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size * size), value);
    GLuint t = 0;
    glGenTextures(1, &t);
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter needs mipmaps. With only level 0 uploaded the texture would be
    // incomplete and would not deliver its value.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Rows are taken as padded to 4 bytes by default. A 2 x 2 plane has 4 bytes, but GL would then
    // read 4 + 2 = 6.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, size, size, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, pixels.data());
    return t;
}

// The colour of one YUV sample as the standard defines it, from the matrix's Kr and Kb.
std::array<int, 3> reference_rgb(int matrix, bool full, int y8, int u8, int v8) {
    const double kr = matrix == 0 ? 0.299 : matrix == 2 ? 0.2627 : 0.2126;
    const double kb = matrix == 0 ? 0.114 : matrix == 2 ? 0.0593 : 0.0722;
    // Narrow luma spans 16 to 235 and narrow chroma 224 steps around 128. In full range the chroma
    // centre is 127.5, so 128 is not quite neutral: under matrix 0, YUV 128,128,128 becomes
    // 129,127,129.
    const double y = full ? y8 / 255.0 : (y8 - 16) / 219.0;
    const double cb = full ? u8 / 255.0 - 0.5 : (u8 - 128) / 224.0;
    const double cr = full ? v8 / 255.0 - 0.5 : (v8 - 128) / 224.0;
    const double r = y + 2 * (1 - kr) * cr, b = y + 2 * (1 - kb) * cb;
    // Solves the luma equation y = kr * r + kg * g + kb * b for green, where kg is 1 - kr - kb.
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    // Clamps before scaling, since valid samples can fall outside RGB. Narrow 81,90,240 under
    // matrix 0 gives blue of about -0.004, which must become 0.
    auto byte = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
    return {byte(r), byte(g), byte(b)};
}

// Draws every matrix and range with the real shader and answers one line per pixel that differs
// from the reference, "skip" without a context, or "" when all match.
std::string draw_and_compare() {
    // Declared first so that it is destroyed last: the context stays current for every GL call
    // here, and on an early return it goes down with the objects made so far.
    OffscreenGl gl;
    if (!gl.ready()) return "skip";
    std::string mismatches;
    const GLuint program = glCreateProgram();
    glAttachShader(program, shader(GL_VERTEX_SHADER, kShmVertexShader));
    glAttachShader(program, shader(GL_FRAGMENT_SHADER, kYuvFragmentShader));
    // Takes effect only at the next link, so it has to precede glLinkProgram. The draw below
    // relies on the position being attribute 0.
    glBindAttribLocation(program, 0, "position");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == 0) return "the YUV program does not link";
    GLuint target = 0, framebuffer = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return "no complete framebuffer";
    // The context was made current without a surface that could give the viewport a size, so it is
    // set by hand.
    glViewport(0, 0, 4, 4);
    struct Sample {
        int y, u, v;
    };
    // A saturated red, a sky blue, a mid grey and a dark green: far apart under the three matrices.
    const Sample samples[] = {{81, 90, 240}, {150, 190, 80}, {128, 128, 128}, {60, 100, 90}};
    struct Colour {
        const char* space;
        const char* range;
        int matrix;
        bool full;
    };
    // The last two columns feed the reference, while the shader gets what yuv_colour_for derives
    // from the names. A wrong mapping therefore shows up as differing pixels too.
    const Colour colours[] = {{"bt601", "narrow", 0, false},  {"bt601", "full", 0, true},
                              {"bt709", "narrow", 1, false},  {"bt709", "full", 1, true},
                              {"bt2020", "narrow", 2, false}, {"bt2020", "full", 2, true}};
    for (const auto& [space, range, matrix, full] : colours) {
        SurfaceDescriptor d = yuv_1080();
        d.color_space = space, d.color_range = range;
        const YuvColour colour = yuv_colour_for(d);
        for (const auto& s : samples) {
            // Luma is 4 x 4 and chroma 2 x 2, the halving of YU12. Binding the first plane also
            // takes the render target off unit 0, so the shader does not sample the texture it
            // draws into.
            GLuint planes[3] = {plane_texture(0, static_cast<std::uint8_t>(s.y), 4),
                                plane_texture(1, static_cast<std::uint8_t>(s.u), 2),
                                plane_texture(2, static_cast<std::uint8_t>(s.v), 2)};
            glUseProgram(program);
            glUniform1i(glGetUniformLocation(program, "y_texture"), 0);
            glUniform1i(glGetUniformLocation(program, "u_texture"), 1);
            glUniform1i(glGetUniformLocation(program, "v_texture"), 2);
            glUniform4f(glGetUniformLocation(program, "uv_crop"), 0, 0, 1, 1);
            glUniform1i(glGetUniformLocation(program, "uv_rotation"), 0);
            glUniform1i(glGetUniformLocation(program, "yuv_matrix"), colour.matrix);
            glUniform1i(glGetUniformLocation(program, "yuv_full_range"), colour.full_range ? 1 : 0);
            static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
            // With no buffer bound, the pointer refers to client memory that GL reads during the
            // draw, so the quad must still exist then.
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
            glEnableVertexAttribArray(0);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            std::array<std::uint8_t, 4> pixel{};
            glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
            const auto want = reference_rgb(matrix, full, s.y, s.u, s.v);
            // Alpha is not compared. A difference of up to 2 passes, as shader precision and
            // rounding may differ from the double arithmetic: for a reference of 129, 127 to 131
            // are accepted.
            for (int c = 0; c < 3; ++c)
                if (std::abs(pixel[c] - want[c]) > 2)
                    mismatches += std::string(space) + " " + range + " YUV " + std::to_string(s.y) + "," +
                                  std::to_string(s.u) + "," + std::to_string(s.v) + " channel " + std::to_string(c) +
                                  ": drawn " + std::to_string(pixel[c]) + ", reference " + std::to_string(want[c]) +
                                  "\n";
            glDeleteTextures(3, planes);
        }
    }
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &target);
    glDeleteProgram(program);
    return mismatches;
}

TEST(YuvShader, EveryMatrixAndRangeMatchesTheReferenceByPixel) {
    // The GL driver keeps allocations of its own to the end of the process: the drawing runs in a
    // child that leaves without the leak check, and the parent compares what it answers.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Findings have to travel as text, because test results recorded after the fork stay in
        // the child's memory.
        const std::string answer = draw_and_compare();
        std::size_t written = 0;
        while (written < answer.size()) {
            // A pipe may take only part of the text at once, so the loop goes on from the first
            // unwritten byte.
            const ssize_t n = ::write(out[1], answer.data() + written, answer.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    // Reads to the end before waiting for the child; the other way round, a child blocked on a
    // full pipe would never exit. The end is seen only because the parent has closed its own write
    // end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked before the answer, since a child that crashed before writing leaves an empty answer,
    // which would otherwise read as a full match.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the drawing child failed";
    if (answer == "skip") GTEST_SKIP() << "no surfaceless EGL context on this machine";
    EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace mirrowdale::native_video
