#pragma once
// The GUI thread's side of a dma-buf frame: the EGL import of the two-plane NV12 buffer (with a
// cache of images for buffers the producer reuses), the external-image program, and the frame
// slots: one frame pending until the GL area renders, one presented until the GPU is done with
// it. The buffer's outcome goes back to the runtime only once the GPU no longer reads it: after
// a fence signalled where the context has fences, after glFinish elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native_video/display_geometry.hpp"
#include "native_video/gpu_api.hpp"
#include "native_video/surface_platform.hpp"

namespace mirrowdale::native_video {

// The full-view vertex shader and the external-image fragment shader.
extern const char* const kNativeVertexShader;
extern const char* const kExternalImageFragmentShader;

// (device, inode) of every object descriptor, in order: what proves that a surface announced
// again with new descriptor numbers is the same memory.
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::string> identify_reusable_dmabuf(
    const std::vector<int>& fds);

struct ImportedImage {
    EglHandle image = nullptr;
    std::optional<std::uint32_t> texture;  // present for a cached image
};

class DmabufImporter {
public:
    explicit DmabufImporter(GpuApi& gpu) : gpu_(gpu) {}
    ~DmabufImporter();

    // The display and context current for this frame, with the cache and program brought to it.
    struct Context {
        EglHandle display = nullptr;
        EglHandle context = nullptr;
    };
    std::expected<Context, std::string> prepare();
    // Imports one frame: from the cache when the producer reuses the buffer, else as a one-off.
    std::expected<ImportedImage, std::string> import(const Context& current, const SurfaceDescriptor& d,
                                                     const std::vector<int>& fds,
                                                     const std::vector<std::int32_t>& attributes);
    // Deletes the cached images, their textures and the program (the area's context is current).
    void release_gl_resources();

    struct Program {
        std::uint32_t program = 0, vertex_buffer = 0, position_location = 0;
    };
    const std::optional<Program>& program() const { return program_; }
    std::size_t cached_images() const { return cache_.size(); }

private:
    struct Key {
        EglHandle display, context;
        std::uint64_t generation;
        std::uint32_t buffer_id;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> objects;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Cached {
        EglHandle display, image;
        std::uint32_t texture;
    };
    std::expected<void, std::string> build_program();
    std::expected<EglHandle, std::string> create_image(EglHandle display, const std::vector<std::int32_t>& attributes);
    void flush_cache(bool with_gl);

    GpuApi& gpu_;
    std::optional<Program> program_;
    EglHandle cache_context_ = nullptr;
    std::unordered_map<Key, Cached, KeyHash> cache_;
};

// What the presenter asks of the GTK side.
struct DmabufPresenterHooks {
    std::function<void()> queue_render;        // a render of the dma-buf GL area
    std::function<void()> start_fence_poll;    // a 1 ms timer calling poll_fence until it answers false
    std::function<void()> reveal_transparent;  // show the overlay mapped but transparent, at the viewport
};

class DmabufPresenter {
public:
    DmabufPresenter(GpuApi& gpu, DmabufPresenterHooks hooks) : gpu_(gpu), importer_(gpu), hooks_(std::move(hooks)) {}
    ~DmabufPresenter();

    void set_completion(Completion c) { completion_ = c; }
    // A present job: stale jobs and jobs without a viewport are answered at once; a newer job
    // replaces a pending one.
    void present(DmabufPresentJob job, std::uint64_t current_generation, bool viewport_attached, bool window_visible);
    // The render handler, with the area's context current.
    void render(std::int32_t area_width, std::int32_t area_height, double scale_factor, std::string_view mode);
    // One fence poll; false when the poll is done. `area_error` is the GL area's error, if any.
    bool poll_fence(const std::optional<std::string>& area_error);
    // The viewport was hidden: the pending frame is given up; GL resources go now, or after the
    // presented frame's fence. Without a current context (`gl_current` false) they stay, marked
    // to go at the next fence.
    void viewport_hidden(bool gl_current = true);

    bool has_pending() const { return pending_.has_value(); }
    bool has_presented() const { return presented_.has_value(); }
    DmabufImporter& importer() { return importer_; }

private:
    struct Presented {
        ReplySender reply;
        std::vector<std::uint32_t> textures;
        GlSync fence = nullptr;
        std::optional<std::pair<EglHandle, EglHandle>> image_release;  // display, image
    };
    void finish_presented(Reply outcome);
    void release_objects(Presented& p);
    std::expected<Presented, std::string> draw(DmabufPresentJob& job, std::int32_t w, std::int32_t h, double scale,
                                               std::string_view mode);

    GpuApi& gpu_;
    DmabufImporter importer_;
    DmabufPresenterHooks hooks_;
    Completion completion_ = Completion::Fence;
    std::optional<DmabufPresentJob> pending_;
    std::optional<Presented> presented_;
    bool gl_release_pending_ = false;
};

}  // namespace mirrowdale::native_video
