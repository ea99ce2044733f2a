/*
 * Takes DMA-BUF frames from the runtime, draws them through EGL images and answers each job's
 * reply channel. A job waits in the pending slot until the GL area renders; the draw then moves it
 * to the presented slot, where it stays until a fence poll, or a blocking finish, shows that the
 * GPU is done. Nothing new is drawn while the presented slot is taken, and emptying it queues the
 * next render. The importer keeps the program and the image cache tied to one EGL context, so its
 * prepare step has to run before each import.
 */
#include "native_video/dmabuf_presenter.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "native_video/surface_records.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::native_video {

namespace {

constexpr std::string_view kPlatformLogTarget = "mirrowdale_lib::native_video::platform::linux";
// Reaching this count empties the whole cache rather than evicting one entry: with six images
// held, the next unknown buffer clears them all and starts again at one.
constexpr std::size_t kImageCacheLimit = 6;

std::string unavailable(const char* name) { return fmt::format("\"{}\" is unavailable in the GTK EGL context", name); }

}  // namespace

// Turns clip coordinates into texture coordinates with y flipped, so the top left corner (-1, 1)
// samples (0, 0).
const char* const kNativeVertexShader =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nattribute vec2 position; varying vec2 texture_coordinate; void "
    "main() { gl_Position = vec4(position, 0.0, 1.0); texture_coordinate = vec2((position.x + 1.0) * 0.5, 1.0 - "
    "(position.y + 1.0) * 0.5); }";

// The crop is applied before the rotation, so uv_crop is expressed in the picture as displayed,
// which matches the turned sides used by compute_display_geometry. With one turn and no crop, the
// displayed top left (0, 0) samples (0, 1), the bottom left of the source.
const char* const kExternalImageFragmentShader =
    "#extension GL_OES_EGL_image_external : require\n#ifdef GL_ES\nprecision mediump float;\n#endif\nuniform "
    "samplerExternalOES video_texture; uniform vec4 uv_crop; uniform int uv_rotation; varying vec2 "
    "texture_coordinate; vec2 source_uv(vec2 p) { vec2 q = mix(uv_crop.xy, uv_crop.zw, p); if (uv_rotation == 1) "
    "return vec2(q.y, 1.0-q.x); if (uv_rotation == 2) return vec2(1.0-q.x, 1.0-q.y); if (uv_rotation == 3) return "
    "vec2(1.0-q.y, q.x); return q; } void main() { gl_FragColor = texture2D(video_texture, "
    "source_uv(texture_coordinate)); }";

// Gives lower-case digits without a prefix; the messages add the 0x themselves, so 1282 reads as
// 0x502.
std::string gpu_error_hex(std::uint32_t code) { return fmt::format("{:x}", code); }

// One descriptor that cannot be examined fails the whole call, so a partial identity never becomes
// a cache key.
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::string> identify_reusable_dmabuf(
    const std::vector<int>& fds) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return std::unexpected(fmt::format("failed to identify reusable DMA-BUF object: {}", std::strerror(errno)));
        out.emplace_back(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    }
    return out;
}

// ---- import ----

std::size_t DmabufImporter::KeyHash::operator()(const Key& k) const {
    // Covers the same fields as the key's equality, so equal keys hash alike. A collision costs
    // only an extra comparison, since the map still compares whole keys.
    std::size_t h = std::hash<const void*>{}(k.display) ^ (std::hash<const void*>{}(k.context) << 1);
    h ^= std::hash<std::uint64_t>{}(k.generation) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(k.buffer_id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    for (const auto& [dev, ino] : k.objects) h ^= std::hash<std::uint64_t>{}(dev * 31 + ino) + (h << 6) + (h >> 2);
    return h;
}

// Deletes no GL or EGL objects; that is the work of release_gl_resources, which needs the context
// to be current.
DmabufImporter::~DmabufImporter() = default;

// Pass false when the context that owned the textures is no longer the current one: the same
// texture numbers could then belong to something else. Images are destroyed either way, on the
// display stored with them, because they belong to the display and not to a context.
void DmabufImporter::flush_cache(bool with_gl) {
    for (auto& [key, cached] : cache_) {
        if (with_gl) gpu_.delete_texture(cached.texture);
        (void)gpu_.destroy_image(cached.display, cached.image);
    }
    cache_.clear();
}

// Must run with the GL area's context current. It comes before import and before program() is
// dereferenced, since both rely on a cache and a program that match this context.
std::expected<DmabufImporter::Context, std::string> DmabufImporter::prepare() {
    Context c{gpu_.current_display(), gpu_.current_context()};
    if (c.display == nullptr) return std::unexpected(std::string("GTK GLArea has no current EGL display"));
    if (c.context == nullptr) return std::unexpected(std::string("GTK GLArea has no current EGL context"));
    for (const char* name : {"eglCreateImageKHR", "eglDestroyImageKHR"})
        if (!gpu_.has_entry_point(name)) return std::unexpected(unavailable(name));
    // Also true on the first call and after release_gl_resources, when the stored context is null;
    // the cache is empty then, so only the context is recorded.
    if (c.context != cache_context_) {
        // The textures and the program went away with the old context; only the images remain.
        flush_cache(false);
        program_.reset();
        cache_context_ = c.context;
    }
    if (!program_) TRY_OK(build_program());
    return c;
}

// Sets program_ as the very last step, so a failure at any point leaves it empty and the next
// prepare tries the build again.
std::expected<void, std::string> DmabufImporter::build_program() {
    auto vertex = gpu_.compile_shader(kGlVertexShader, kNativeVertexShader);
    if (!vertex) return std::unexpected(fmt::format("external-image shader compilation failed: {}", vertex.error()));
    auto fragment = gpu_.compile_shader(kGlFragmentShader, kExternalImageFragmentShader);
    if (!fragment) {
        gpu_.delete_shader(*vertex);
        return std::unexpected(fmt::format("external-image shader compilation failed: {}", fragment.error()));
    }
    auto program = gpu_.link_program(*vertex, *fragment);
    if (!program) return std::unexpected(fmt::format("external-image shader link failed: {}", program.error()));
    const std::uint32_t buffer = gpu_.create_quad_buffer();
    const std::int32_t location = gpu_.attribute_location(*program, "position");
    // A missing attribute is reported as a negative location, which has to be caught before the
    // cast to unsigned would turn -1 into 4294967295.
    if (location < 0) {
        gpu_.delete_buffer(buffer);
        gpu_.delete_program(*program);
        return std::unexpected(std::string("external-image shader position input is missing"));
    }
    gpu_.prepare_program(*program, buffer, static_cast<std::uint32_t>(location));
    // Without this entry point an image cannot be attached to a texture, so the finished program
    // would be of no use and is given up together with its buffer.
    if (!gpu_.has_entry_point("glEGLImageTargetTexture2DOES")) {
        gpu_.delete_buffer(buffer);
        gpu_.delete_program(*program);
        return std::unexpected(unavailable("glEGLImageTargetTexture2DOES"));
    }
    program_ = Program{*program, buffer, static_cast<std::uint32_t>(location)};
    return {};
}

std::expected<EglHandle, std::string> DmabufImporter::create_image(EglHandle display,
                                                                   const std::vector<std::int32_t>& attributes) {
    EglHandle image = gpu_.create_image(display, attributes.data());
    if (image == nullptr)
        return std::unexpected(
            fmt::format("eglCreateImageKHR(NV12) failed with EGL error 0x{}", gpu_error_hex(gpu_.egl_error())));
    return image;
}

// The texture in the result tells who owns the image. When it is set, the cache owns both and the
// caller must delete neither; when it is empty, the image is a one-off that the caller has to
// destroy.
std::expected<ImportedImage, std::string> DmabufImporter::import(const Context& current, const SurfaceDescriptor& d,
                                                                 const std::vector<int>& fds,
                                                                 const std::vector<std::int32_t>& attributes) {
    if (!d.reusable_dmabuf) {
        TRY(image, create_image(current.display, attributes));
        return ImportedImage{image, std::nullopt};
    }
    TRY(objects, identify_reusable_dmabuf(fds));
    // The buffer id alone is not enough: if the producer gives an old id to different memory, the
    // object identities differ and the lookup misses, so the old picture is not shown.
    Key key{current.display, current.context, d.generation, d.buffer_id, std::move(objects)};
    if (auto it = cache_.find(key); it != cache_.end()) return ImportedImage{it->second.image, it->second.texture};
    // Flushing is possible here because render draws nothing while a presented frame still waits
    // for the GPU, so no earlier frame is using these textures.
    if (cache_.size() >= kImageCacheLimit) flush_cache(true);
    TRY(image, create_image(current.display, attributes));
    const std::uint32_t texture = gpu_.create_external_texture();
    gpu_.image_target_texture(image);
    // Checked before the entry is stored, so an image that failed to bind is not handed out again
    // for later frames.
    if (const std::uint32_t error = gpu_.gl_error(); error != 0) {
        gpu_.delete_texture(texture);
        (void)gpu_.destroy_image(current.display, image);
        return std::unexpected(
            fmt::format("external NV12 texture binding failed with GL error 0x{}", gpu_error_hex(error)));
    }
    cache_.emplace(std::move(key), Cached{current.display, image, texture});
    return ImportedImage{image, texture};
}

// Needs the owning context current. Clearing the stored context makes the next prepare start
// afresh and rebuild the program; a second call in a row finds nothing left to delete.
void DmabufImporter::release_gl_resources() {
    flush_cache(true);
    if (program_) {
        gpu_.delete_buffer(program_->vertex_buffer);
        gpu_.delete_program(program_->program);
    }
    program_.reset();
    cache_context_ = nullptr;
}

// ---- presentation ----

DmabufPresenter::~DmabufPresenter() {
    // The records go without an outcome: the runtime sees the channel closed.
    if (presented_) release_objects(*presented_);
}

// Either answers the job at once or stores it in the pending slot, where render, a newer job or
// viewport_hidden will answer it.
void DmabufPresenter::present(DmabufPresentJob job, std::uint64_t current_generation, bool viewport_attached,
                              bool window_visible) {
    if (job.generation != current_generation) {
        send_reply(job.reply, std::unexpected(fmt::format("discarded stale DMA-BUF generation {}", job.generation)));
        return;
    }
    auto& counters = dmabuf_presentation_counters;
    // The exchange stores the new generation and returns the previous one, so the counters restart
    // with the first job of each generation. The increment follows the reset, so that job counts
    // as 1.
    if (counters.generation.exchange(job.descriptor.generation) != job.descriptor.generation) counters.reset();
    ++counters.accepted;
    if (!viewport_attached) {
        send_reply(job.reply, std::unexpected(std::string("native viewport is not attached")));
        return;
    }
    // The waiting job was never drawn, so the GPU does not read its buffer and the reply can go
    // out immediately. The newest frame wins.
    if (pending_) {
        ++counters.dropped;
        send_reply(pending_->reply, std::unexpected(std::string("DMA-BUF frame was replaced before GTK render")));
    }
    pending_ = std::move(job);
    // GTK does not draw an unmapped widget, so the overlay has to be shown before the render is
    // queued; otherwise the first frame would wait for a window that appears only once it is
    // drawn.
    if (!window_visible && hooks_.reveal_transparent) hooks_.reveal_transparent();
    if (hooks_.queue_render) hooks_.queue_render();
}

std::expected<DmabufPresenter::Presented, std::string> DmabufPresenter::draw(DmabufPresentJob& job, std::int32_t w,
                                                                             std::int32_t h, double scale,
                                                                             std::string_view mode) {
    const auto& d = job.descriptor;
    // An area not yet laid out can report 0, which the geometry refuses as a height; both sides
    // are raised to at least 1.
    TRY(geometry, compute_display_geometry(d.width, d.height, d.rotation_degrees, std::max(w, 1), std::max(h, 1),
                                           d.sample_aspect_ratio, scale, mode));
    std::vector<int> numbers;
    for (const auto& fd : job.fds) numbers.push_back(fd.get());
    TRY(attributes, build_dmabuf_egl_attributes(d, numbers));
    TRY(current, importer_.prepare());
    auto imported = importer_.import(current, d, numbers, attributes.attributes);
    if (!imported) return std::unexpected(imported.error());

    const auto& program = *importer_.program();
    gpu_.clear(0, 0, 0, 1);
    std::optional<std::uint32_t> generated;
    // Undoes only what this draw created. A cached image and its texture stay with the importer,
    // and a failing destroy is added to the message instead of replacing the first error.
    auto fail = [&](std::string text) -> std::expected<Presented, std::string> {
        if (generated) gpu_.delete_texture(*generated);
        if (!imported->texture && !gpu_.destroy_image(current.display, imported->image))
            text = fmt::format("{}; eglDestroyImageKHR also failed with EGL error 0x{}", text,
                               gpu_error_hex(gpu_.egl_error()));
        return std::unexpected(std::move(text));
    };
    if (imported->texture) {
        gpu_.bind_external_texture(*imported->texture);
    } else {
        generated = gpu_.create_external_texture();
        gpu_.image_target_texture(imported->image);
    }
    gpu_.draw_quad(program.program, program.vertex_buffer, program.position_location, geometry.pixel_x,
                   geometry.pixel_y, std::max(geometry.pixel_width, 1), std::max(geometry.pixel_height, 1),
                   geometry.uv_crop, geometry.quarter_turns);
    Presented p;
    // Copied and not moved, because render still answers through job.reply when the draw fails.
    p.reply = job.reply;
    if (completion_ == Completion::Fence) {
        p.fence = gpu_.fence_sync();
        if (p.fence == nullptr)
            return fail(fmt::format("glFenceSync failed with GL error 0x{}", gpu_error_hex(gpu_.gl_error())));
        // Sends the queued commands to the GPU. Without it the fence could sit unsubmitted while
        // the polls wait for it.
        gpu_.flush();
    } else {
        // No fences in this context: wait for the GPU here instead.
        gpu_.finish();
    }
    // Catches errors from binding and drawing too, so a fence may already exist and has to be
    // deleted before the common clean-up.
    if (const std::uint32_t error = gpu_.gl_error(); error != 0) {
        if (p.fence != nullptr) gpu_.delete_sync(p.fence);
        return fail(fmt::format("{} failed with GL error 0x{}",
                                imported->texture ? "cached external NV12 shader draw" : "external NV12 shader draw",
                                gpu_error_hex(error)));
    }
    // From here the one-off texture and image belong to the presented record and live until the
    // GPU is done. A cached frame adds neither, so releasing it leaves the cache intact.
    if (generated) p.textures.push_back(*generated);
    if (!imported->texture) p.image_release = std::make_pair(current.display, imported->image);
    return p;
}

void DmabufPresenter::render(std::int32_t w, std::int32_t h, double scale, std::string_view mode) {
    if (presented_) return;  // the fence poll renders again once the GPU is done
    if (!pending_) {
        gpu_.clear(0.02f, 0.08f, 0.16f, 1.0f);
        gpu_.flush();
        if (const std::uint32_t error = gpu_.gl_error(); error != 0)
            util::log::error(kPlatformLogTarget, "[NativeVideo] GTK GLArea render failed: {}",
                             fmt::format("GTK GLArea clear failed with GL error 0x{}", gpu_error_hex(error)));
        else if (std::getenv("MIRROWDALE_NATIVE_GLAREA_SPIKE") != nullptr)
            util::log::info(kPlatformLogTarget, "[NativeVideo] GTK GLArea spike clear submitted");
        return;
    }
    // The slot is emptied before drawing, so a frame that fails is answered once and not tried
    // again by the next render.
    DmabufPresentJob job = std::move(*pending_);
    pending_.reset();
    auto drawn = draw(job, w, h, scale, mode);
    if (!drawn) {
        ++dmabuf_presentation_counters.dropped;
        send_reply(job.reply, std::unexpected(drawn.error()));
        return;
    }
    const auto submitted = ++dmabuf_presentation_counters.submitted;
    // Logs frame 1 and then every 120th: 120, 240 and so on.
    if (submitted == 1 || submitted % 120 == 0)
        util::log::info(kPlatformLogTarget, "[NativeVideo] GTK submitted DMA-BUF frame {} with asynchronous GPU fence",
                        submitted);
    // Has to be stored before finish_presented or the fence poll runs, since both take the frame
    // from this slot.
    presented_ = std::move(*drawn);
    if (completion_ == Completion::Finish) {
        // glFinish already waited: the frame is done.
        finish_presented({});
        return;
    }
    if (hooks_.start_fence_poll) hooks_.start_fence_poll();
}

// Resets each handle after deleting it, so a second call on the same record does nothing.
void DmabufPresenter::release_objects(Presented& p) {
    if (p.fence != nullptr) gpu_.delete_sync(p.fence);
    for (auto t : p.textures) gpu_.delete_texture(t);
    if (p.image_release) (void)gpu_.destroy_image(p.image_release->first, p.image_release->second);
    p.fence = nullptr, p.textures.clear(), p.image_release.reset();
}

// Requires a presented frame. It is moved out first, so that a render started through the hook
// finds the slot free and does not return early.
void DmabufPresenter::finish_presented(Reply outcome) {
    Presented p = std::move(*presented_);
    presented_.reset();
    if (outcome)
        ++dmabuf_presentation_counters.draw_completed;
    else
        ++dmabuf_presentation_counters.dropped;
    send_reply(p.reply, std::move(outcome));
    release_objects(p);
    // A release asked for by viewport_hidden was held back because this frame could still be using
    // the cached textures; its wait is now over.
    if (gl_release_pending_) {
        gl_release_pending_ = false;
        importer_.release_gl_resources();
    }
    // A job that arrived during the wait had its render skipped, so it needs a new one here.
    if (pending_ && hooks_.queue_render) hooks_.queue_render();
}

// The answer drives the timer: false stops it, and render starts it again for the next frame. With
// an area error the fence is not consulted; the frame is answered with that error and released.
bool DmabufPresenter::poll_fence(const std::optional<std::string>& area_error) {
    if (area_error) {
        if (presented_) {
            Presented p = std::move(*presented_);
            presented_.reset();
            ++dmabuf_presentation_counters.dropped;
            send_reply(p.reply,
                       std::unexpected(fmt::format("GTK GLArea became unavailable while waiting for GPU completion: {}",
                                                   *area_error)));
            release_objects(p);
        }
        if (pending_ && hooks_.queue_render) hooks_.queue_render();
        return false;
    }
    if (!presented_) return false;
    const std::uint32_t status = gpu_.client_wait_sync(presented_->fence);
    if (status == kGlAlreadySignaled || status == kGlConditionSatisfied) {
        finish_presented({});
        return false;
    }
    if (status == kGlWaitFailed) {
        const std::uint32_t error = gpu_.gl_error();
        finish_presented(
            std::unexpected(fmt::format("GPU fence wait failed with GL error 0x{}", gpu_error_hex(error))));
        return false;
    }
    // The wait merely timed out, so the GPU is still working and the timer has to call again.
    return true;
}

void DmabufPresenter::viewport_hidden(bool gl_current) {
    if (pending_) {
        send_reply(pending_->reply,
                   std::unexpected(std::string("DMA-BUF frame discarded because the native viewport was hidden")));
        pending_.reset();
    }
    // Cached textures may still be read by the presented frame, and GL deletion needs a current
    // context; in either case the flag leaves the work to finish_presented.
    if (presented_ || !gl_current)
        gl_release_pending_ = true;
    else
        importer_.release_gl_resources();
}

}  // namespace mirrowdale::native_video
