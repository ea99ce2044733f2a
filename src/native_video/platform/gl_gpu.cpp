/*
 * Turns the dma-buf path's requests into EGL and GL calls through epoxy, giving null for the
 * libraries' "no object" handles and the info log for a failed shader build. GlGpu has no fields,
 * so its GL calls act on whatever context is current on the calling thread. Shaders from
 * compile_shader are used up by link_program, and bindings left by one call serve the next. A
 * fence must be made, polled and deleted under the same GL version, because that version selects
 * its kind.
 */
#include "native_video/platform/gl_gpu.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <string>
#include <vector>

namespace mirrowdale::native_video::platform {

namespace {

// The reported length counts the closing zero and is 0 when there is no log; the floor of one byte
// then yields an empty string.
std::string info_log(GLuint object, bool program) {
    GLint length = 0;
    program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    program ? glGetProgramInfoLog(object, static_cast<GLsizei>(log.size()), nullptr, log.data())
            : glGetShaderInfoLog(object, static_cast<GLsizei>(log.size()), nullptr, log.data());
    return std::string(log.data());
}

class GlGpu final : public GpuApi {
public:
    EglHandle current_display() override {
        EGLDisplay d = eglGetCurrentDisplay();
        return d == EGL_NO_DISPLAY ? nullptr : d;
    }
    EglHandle current_context() override {
        EGLContext c = eglGetCurrentContext();
        return c == EGL_NO_CONTEXT ? nullptr : c;
    }
    bool has_entry_point(const char* name) override { return eglGetProcAddress(name) != nullptr; }
    // A dma-buf import takes no context and no client buffer, so the picture is described by the
    // attribute list alone, which must end with EGL_NONE.
    EglHandle create_image(EglHandle display, const std::int32_t* attributes) override {
        EGLImageKHR image = eglCreateImageKHR(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr,
                                              reinterpret_cast<const EGLint*>(attributes));
        return image == EGL_NO_IMAGE_KHR ? nullptr : image;
    }
    bool destroy_image(EglHandle display, EglHandle image) override {
        return eglDestroyImageKHR(display, image) == EGL_TRUE;
    }
    // Reading the error also resets it, so ask right after the call that failed.
    std::uint32_t egl_error() override { return static_cast<std::uint32_t>(eglGetError()); }
    std::uint32_t gl_error() override { return glGetError(); }
    std::expected<std::uint32_t, std::string> compile_shader(std::uint32_t kind, const std::string& source) override {
        GLuint s = glCreateShader(kind);
        const char* text = source.c_str();
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (ok == 0) {
            // The log is deleted with the shader, so it is copied out first.
            std::string log = info_log(s, false);
            glDeleteShader(s);
            return std::unexpected(log);
        }
        return s;
    }
    std::expected<std::uint32_t, std::string> link_program(std::uint32_t vertex, std::uint32_t fragment) override {
        GLuint p = glCreateProgram();
        glAttachShader(p, vertex);
        glAttachShader(p, fragment);
        glLinkProgram(p);
        // Attached shaders are only marked here and go when the program does. This happens on
        // either outcome, so the caller must not delete them again.
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (ok == 0) {
            std::string log = info_log(p, true);
            glDeleteProgram(p);
            return std::unexpected(log);
        }
        return p;
    }
    void delete_shader(std::uint32_t s) override { glDeleteShader(s); }
    void delete_program(std::uint32_t p) override { glDeleteProgram(p); }
    std::uint32_t create_quad_buffer() override {
        // Corners in clip space, in strip order: triangles 0-1-2 and 1-2-3 together fill the
        // square from -1 to 1.
        static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        GLuint b = 0;
        glGenBuffers(1, &b);
        glBindBuffer(GL_ARRAY_BUFFER, b);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        return b;
    }
    void delete_buffer(std::uint32_t b) override { glDeleteBuffers(1, &b); }
    // Gives -1 when the linked program has no such active attribute; check for it before passing
    // the result on as an unsigned location.
    std::int32_t attribute_location(std::uint32_t program, const char* name) override {
        return glGetAttribLocation(program, name);
    }
    void prepare_program(std::uint32_t program, std::uint32_t buffer, std::uint32_t location) override {
        glUseProgram(program);
        // Sampler value 0 means GL_TEXTURE0, the unit the external texture is bound on. glUniform
        // acts on the program in use, so glUseProgram comes first.
        glUniform1i(glGetUniformLocation(program, "video_texture"), 0);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    std::uint32_t create_external_texture() override {
        GLuint t = 0;
        glGenTextures(1, &t);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return t;
    }
    void bind_external_texture(std::uint32_t t) override {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, t);
    }
    // The image goes to the texture now bound to the external target, so bind_external_texture or
    // create_external_texture has to come before.
    void image_target_texture(EglHandle image) override {
        glEGLImageTargetTexture2DOES(GL_TEXTURE_EXTERNAL_OES, static_cast<GLeglImageOES>(image));
    }
    void delete_texture(std::uint32_t t) override { glDeleteTextures(1, &t); }
    void clear(float r, float g, float b, float a) override {
        glClearColor(r, g, b, a);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // Program, buffer and attribute are set again on each draw, but the texture is not: it must
    // already be bound.
    void draw_quad(std::uint32_t program, std::uint32_t buffer, std::uint32_t location, std::int32_t x, std::int32_t y,
                   std::int32_t width, std::int32_t height, std::array<float, 4> crop, std::uint8_t turns) override {
        glViewport(x, y, width, height);
        glUseProgram(program);
        glUniform4f(glGetUniformLocation(program, "uv_crop"), crop[0], crop[1], crop[2], crop[3]);
        // Keeps the value within 0 to 3: 4 becomes 0 and 5 becomes 1.
        glUniform1i(glGetUniformLocation(program, "uv_rotation"), turns & 3);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    // GLES 3 fences where the context is 3.0 or newer; the EGL fence of EGL_KHR_fence_sync else.
    GlSync fence_sync() override {
        if (epoxy_gl_version() >= 30) return glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        EGLSyncKHR s = eglCreateSyncKHR(eglGetCurrentDisplay(), EGL_SYNC_FENCE_KHR, nullptr);
        return s == EGL_NO_SYNC_KHR ? nullptr : s;
    }
    // Polls with a zero timeout and never blocks. No flush flag is passed either, so the fence's
    // commands need a flush() to be sure of ever signalling. The EGL results are mapped to the GL
    // constants so callers see one set of values; anything unexpected counts as failure.
    std::uint32_t client_wait_sync(GlSync sync) override {
        if (epoxy_gl_version() >= 30) return glClientWaitSync(static_cast<GLsync>(sync), 0, 0);
        EGLint r = eglClientWaitSyncKHR(eglGetCurrentDisplay(), sync, 0, 0);
        if (r == EGL_CONDITION_SATISFIED_KHR) return kGlConditionSatisfied;
        if (r == EGL_TIMEOUT_EXPIRED_KHR) return kGlTimeoutExpired;
        return kGlWaitFailed;
    }
    // Takes the same branch as fence_sync, since a GL fence and an EGL fence cannot be deleted by
    // each other's call.
    void delete_sync(GlSync sync) override {
        if (epoxy_gl_version() >= 30)
            glDeleteSync(static_cast<GLsync>(sync));
        else
            eglDestroySyncKHR(eglGetCurrentDisplay(), sync);
    }
    void flush() override { glFlush(); }
    void finish() override { glFinish(); }
};

}  // namespace

std::unique_ptr<GpuApi> make_gl_gpu() { return std::make_unique<GlGpu>(); }

}  // namespace mirrowdale::native_video::platform
