#pragma once
// The EGL and GL calls the dma-buf import and presentation make, as one small table. The GTK side
// fills it with the real entry points of the GL area's context; tests fill it with a scripted
// stand-in, so the import cache, the fence handling and the frame slots run without a GPU.
// Handles are kept opaque: an EGL display, context or image, or a GL sync object, is a pointer.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace mirrowdale::native_video {

using EglHandle = void*;
using GlSync = void*;

inline constexpr std::uint32_t kGlVertexShader = 0x8B31;
inline constexpr std::uint32_t kGlFragmentShader = 0x8B30;
inline constexpr std::uint32_t kGlAlreadySignaled = 0x911A;
inline constexpr std::uint32_t kGlTimeoutExpired = 0x911B;
inline constexpr std::uint32_t kGlConditionSatisfied = 0x911C;
inline constexpr std::uint32_t kGlWaitFailed = 0x911D;

class GpuApi {
public:
    virtual ~GpuApi() = default;

    // EGL, in the context GTK made current.
    virtual EglHandle current_display() = 0;
    virtual EglHandle current_context() = 0;
    // Whether eglGetProcAddress resolves the entry point.
    virtual bool has_entry_point(const char* name) = 0;
    // eglCreateImageKHR(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes).
    virtual EglHandle create_image(EglHandle display, const std::int32_t* attributes) = 0;
    virtual bool destroy_image(EglHandle display, EglHandle image) = 0;
    virtual std::uint32_t egl_error() = 0;

    // GL.
    virtual std::uint32_t gl_error() = 0;
    // A compiled shader, or its info log.
    virtual std::expected<std::uint32_t, std::string> compile_shader(std::uint32_t kind, const std::string& source) = 0;
    // Attaches, links and deletes both shaders; a program that does not link is deleted and its
    // info log answered.
    virtual std::expected<std::uint32_t, std::string> link_program(std::uint32_t vertex, std::uint32_t fragment) = 0;
    virtual void delete_shader(std::uint32_t shader) = 0;
    virtual void delete_program(std::uint32_t program) = 0;
    // A GL_ARRAY_BUFFER holding the full-view quad as a triangle strip.
    virtual std::uint32_t create_quad_buffer() = 0;
    virtual void delete_buffer(std::uint32_t buffer) = 0;
    virtual std::int32_t attribute_location(std::uint32_t program, const char* name) = 0;
    // Uses the program, points sampler `video_texture` at unit 0 and `location` at the quad buffer.
    virtual void prepare_program(std::uint32_t program, std::uint32_t buffer, std::uint32_t location) = 0;
    // A new GL_TEXTURE_EXTERNAL_OES texture on unit 0, linear and clamped to its edges.
    virtual std::uint32_t create_external_texture() = 0;
    virtual void bind_external_texture(std::uint32_t texture) = 0;
    // glEGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, image) on the bound texture.
    virtual void image_target_texture(EglHandle image) = 0;
    virtual void delete_texture(std::uint32_t texture) = 0;
    virtual void clear(float r, float g, float b, float a) = 0;
    // Viewport, crop and rotation uniforms, then the quad.
    virtual void draw_quad(std::uint32_t program, std::uint32_t buffer, std::uint32_t location, std::int32_t x,
                           std::int32_t y, std::int32_t width, std::int32_t height, std::array<float, 4> uv_crop,
                           std::uint8_t quarter_turns) = 0;
    virtual GlSync fence_sync() = 0;
    // glClientWaitSync with no flags and a zero timeout.
    virtual std::uint32_t client_wait_sync(GlSync sync) = 0;
    virtual void delete_sync(GlSync sync) = 0;
    virtual void flush() = 0;
    virtual void finish() = 0;
};

// "0x{}" of the GL and EGL error texts: lower-case hexadecimal without leading zeros.
std::string gpu_error_hex(std::uint32_t code);

}  // namespace mirrowdale::native_video
