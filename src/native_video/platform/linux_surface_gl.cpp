// The native overlay's GL renderer: shared-memory frames uploaded and drawn in a GTK GL area,
// fenced and handed back to the helper, and the DMA-BUF presenter's area (see the map in
// linux_surface.cpp).

#include "native_video/platform/linux_surface_parts.hpp"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "native_video/display_geometry.hpp"
#include "native_video/dmabuf_presenter.hpp"
#include "native_video/platform/gl_gpu.hpp"
#include "native_video/shm_frames.hpp"
#include "native_video/state.hpp"
#include "native_video/webview_events.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video::platform {

namespace {

// Compiles one shader; the info log is the error.
std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
    // On failure the log buffer takes the length the driver reports but never less than one byte,
    // so a reported 0 still leaves valid storage. The shader is deleted only after its log is
    // read, and strlen then cuts the terminating NUL before the text goes into the message.
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != 0) return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    glDeleteShader(shader);
    log.resize(std::strlen(log.c_str()));
    return std::unexpected(fmt::format("external-image shader compilation failed: {}", log));
}

}  // namespace

// What the DMA-BUF area's context offers, logged each time the area is realized.
void realize_native_gl_area(GtkGLArea* area, gpointer) {
    // The EGL and GL queries below answer for whichever context is current on this thread, so the
    // area's own context is made current first. An error on the area means it has no context to
    // ask.
    gtk_gl_area_make_current(area);
    if (GError* e = gtk_gl_area_get_error(area)) {
        util::log::error(kLogTarget, "[NativeVideo] GTK GLArea realization failed: {}", e->message);
        return;
    }
    // A lambda run on the spot: each missing piece leaves early with its own text, and both
    // outcomes are logged in one place below.
    auto probe = [&]() -> std::expected<std::string, std::string> {
        EGLDisplay display = eglGetCurrentDisplay();
        if (display == EGL_NO_DISPLAY) return std::unexpected(std::string("GTK GLArea has no current EGL display"));
        std::string texts[3];
        // The order matters further down: entry 0 feeds the import flags, entries 1 and 2 are
        // printed as vendor and version.
        const std::pair<EGLint, const char*> names[3] = {
            {EGL_EXTENSIONS, "extensions"}, {EGL_VENDOR, "vendor"}, {EGL_VERSION, "version"}};
        for (int i = 0; i < 3; ++i) {
            const char* text = eglQueryString(display, names[i].first);
            if (text == nullptr)
                return std::unexpected(fmt::format("eglQueryString({}) failed with EGL error 0x{:x}", names[i].second,
                                                   static_cast<unsigned>(eglGetError())));
            texts[i] = text;
        }
        const char* gl = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        if (gl == nullptr) return std::unexpected(std::string("GTK GLArea has no current OpenGL version"));
        const auto flags = dmabuf_import_flags(texts[0]);
        return fmt::format("[NativeVideo] GTK GLArea ready EGL={} {} GL={} dmabuf_import={} dmabuf_modifiers={}",
                           texts[1], texts[2], gl, flags.import, flags.modifiers);
    }();
    if (probe)
        util::log::info(kLogTarget, "{}", *probe);
    else
        util::log::error(kLogTarget, "[NativeVideo] GTK GLArea capability probe failed: {}", probe.error());
}

// ---- frame paths ----
void LinuxSurface::run_gtk_surface_job(GtkSurfaceJob job) {
    // The player may have moved to another generation between the sending of the message and its
    // turn on the GUI thread. Such a job is dropped before it can touch the surfaces, but the
    // buffer it names still goes back, or the helper would be one short.
    auto state = app_.states().get<NativeVideoState>();
    if (!state || job.generation != state->current_native_generation()) {
        if (job.release) (void)send_helper_command(job.helper_control, ReleaseSurface{*job.release});
        return;
    }
    std::expected<void, std::string> done;
    if (auto* c = std::get_if<SurfaceCreated>(&job.packet.message))
        done = register_shm_surface(c->descriptor, std::move(job.packet.fds));
    else if (auto* f = std::get_if<FrameReady>(&job.packet.message))
        done = accept_shm_frame(f->frame, std::move(job.packet.fds), job.helper_control);
    else
        done = std::unexpected(std::string("consumer received an unexpected frame_release message"));
    // The two handlers only return an error and leave the frame's buffer alone; fail_surface_job
    // is the step that hands it back.
    if (!done) fail_surface_job(*state, job, done.error());
}

// The sender gets its answer even when nothing can be shown. Without a presenter the reply is sent
// here, and a job of an old generation, or one arriving with no state, is reported as stale rather
// than as a missing viewport. With a presenter the job moves on whole, its reply included,
// together with the current generation and whether the overlay is built and visible.
void LinuxSurface::present_dmabuf_frame(DmabufPresentJob job) {
    auto state = app_.states().get<NativeVideoState>();
    const std::uint64_t current = state ? state->current_native_generation() : 0;
    if (!dmabuf_) {
        if (!state || job.generation != current)
            send_reply(job.reply,
                       std::unexpected(fmt::format("discarded stale DMA-BUF generation {}", job.generation)));
        else
            send_reply(job.reply, std::unexpected(std::string("native viewport is not attached")));
        return;
    }
    dmabuf_->present(std::move(job), current, built_, window_ != nullptr && gtk_widget_get_visible(window_));
}

// Both frame paths make their area here. Auto-render is off, so GTK emits "render" only after
// gtk_gl_area_queue_render and otherwise shows the area's last picture again. render_shm depends
// on that, since it draws nothing when no frame waits. The area has no alpha channel, so the
// webview below does not shine through the video.
GtkWidget* LinuxSurface::gl_area(GCallback render) {
    GtkWidget* area = gtk_gl_area_new();
    gtk_gl_area_set_use_es(GTK_GL_AREA(area), TRUE);
    gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), FALSE);
    gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);
    gtk_gl_area_set_required_version(GTK_GL_AREA(area), 2, 0);
    gtk_widget_set_hexpand(area, TRUE), gtk_widget_set_vexpand(area, TRUE);
    g_signal_connect(area, "render", render, this);
    return area;
}

// Draws only the newest waiting frame. With frames 6 and 7 in the queue, 7 is taken from the back
// and drawn, while 6 is released and counted as dropped. Each frame taken out must lead to exactly
// one ReleaseSurface: at once if it is overtaken or not drawn, otherwise after the GPU is done
// with it.
void LinuxSurface::render_shm(GtkGLArea* area) {
    if (queue_.empty()) return;
    QueuedFrame frame = std::move(queue_.back());
    queue_.pop_back();
    // Frames overtaken by a newer one go back undrawn, counted as dropped.
    for (auto& stale : queue_) {
        (void)send_helper_command(stale.control, ReleaseSurface{stale.release});
        ++shm_presentation_counters.dropped;
    }
    queue_.clear();
    shm_presentation_counters.queue_depth = 0;
    // The latency runs from the moment accept_shm_frame queued the frame to the start of its
    // drawing, so GPU time is not part of it.
    shm_presentation_counters.queue_latency_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - frame.queued).count());
    if (!draw(area, *frame.surface)) {
        (void)send_helper_command(frame.control, ReleaseSurface{frame.release});
        return;
    }
    // The buffer goes back only once the GPU has read it: a fence polled every millisecond
    // where the context has fences, else a glFinish here.
    GLsync sync = completion_ == Completion::Fence ? glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr;
    // This covers two cases: a context without fences, and a glFenceSync that returned null. Both
    // wait for the GPU here and finish the frame at once.
    if (sync == nullptr) {
        glFinish();
        frame_done(frame.release, frame.control);
        return;
    }
    // The poll calls glClientWaitSync without the flush bit, so the fence has to be submitted
    // here; left in the command buffer it might never signal.
    glFlush();
    fenced_.push_back({sync, frame.release, frame.control});
    // One timer serves all fences. The flag stops a second one from starting while frames are
    // outstanding, and since rendering and polling share the GUI thread it needs no lock.
    if (!fence_poll_running_) {
        fence_poll_running_ = true;
        g_timeout_add(1, on_shm_fence_poll, this);
    }
}

// The GPU has drawn the frame: its buffer goes back and the first one of a generation is shown.
void LinuxSurface::frame_done(const SurfaceFrameRelease& release, const HelperControlSender& control) {
    (void)send_helper_command(control, ReleaseSurface{release});
    // register_shm_surface resets the counters when the generation changes, so a new generation
    // starts again at 1. The log gets frame 1, then 60, 120 and so on.
    const auto drawn = ++shm_presentation_counters.draw_completed;
    if (drawn == 1 || drawn % 60 == 0)
        util::log::info(kLogTarget, "[NativeVideo] shared-memory frames drawn {} (generation {})", drawn,
                        release.generation);
    // Called for each drawn frame, not just the first; first_frame goes on only when the state
    // hands it a snapshot.
    first_frame(release.generation);
}

// A one-millisecond timer that hands back the buffers of finished frames. It ends itself when no
// fence is left, and render_shm starts it again with the next fenced frame.
gboolean LinuxSurface::on_shm_fence_poll(gpointer data) {
    auto* self = static_cast<LinuxSurface*>(data);
    if (self->shm_area_ == nullptr) {
        // The window is gone, and its context with it: the buffers go back unfenced.
        for (auto& f : self->fenced_) (void)send_helper_command(f.control, ReleaseSurface{f.release});
        self->fenced_.clear();
        self->fence_poll_running_ = false;
        return G_SOURCE_REMOVE;
    }
    // Other GL areas may have made their context current since the last tick, and a fence can only
    // be queried in a context that knows it.
    gtk_gl_area_make_current(GTK_GL_AREA(self->shm_area_));
    while (!self->fenced_.empty()) {
        FencedFrame& f = self->fenced_.front();
        // A timeout of 0 only asks for the fence's state, so the GUI thread does not block. Fences
        // are queued in drawing order: if the front one has not signalled, the later ones are left
        // for the next tick.
        const GLenum r = glClientWaitSync(f.sync, 0, 0);
        if (r == GL_TIMEOUT_EXPIRED) return G_SOURCE_CONTINUE;
        // The entry is moved out before pop_front, because f refers to the element that pop_front
        // destroys.
        FencedFrame done = std::move(f);
        self->fenced_.pop_front();
        glDeleteSync(done.sync);
        // After a failed wait nothing is known about the GPU's progress, but the buffer is
        // returned all the same so the helper does not lose it. The frame counts as dropped, not
        // drawn, and does not trigger first_frame.
        if (r == GL_WAIT_FAILED) {
            util::log::error(kLogTarget,
                             "[NativeVideo] RGBA GPU fence failed: GPU fence wait failed with GL error 0x{:x}",
                             static_cast<unsigned>(glGetError()));
            (void)send_helper_command(done.control, ReleaseSurface{done.release});
            ++shm_presentation_counters.dropped;
        } else {
            self->frame_done(done.release, done.control);
        }
    }
    // Cleared only where the timer is really removed; if it stayed set, render_shm would start no
    // new timer and later buffers would never go back.
    self->fence_poll_running_ = false;
    return G_SOURCE_REMOVE;
}

// Both frame paths' state lives in NativeVideoState, which decides whether this generation is
// newly presented. Only when it returns a snapshot is the overlay attached, and that happens
// before the page is told, so the page hears of playback after the attach call.
void LinuxSurface::first_frame(std::uint64_t generation) {
    auto state = app_.states().get<NativeVideoState>();
    if (!state) return;
    state->record_first_frame_latency(generation);
    if (auto snap = state->mark_native_video_presented(generation)) {
        util::log::info(kCommandsLogTarget, "[NativeVideo] GTK first frame presented for generation {}", generation);
        (void)attach(true);
        emit_native_video_snapshot(app_, *snap);
    }
}

// Links the shared vertex shader with one fragment shader and prepares what draw needs: the quad's
// buffer, the sampler units and the position attribute. The caller's context must be current. The
// text in kind is more than a label for errors, since it also selects which samplers are set
// below.
auto LinuxSurface::build_program(const char* fragment, const char* kind) -> std::expected<ShmProgram, std::string> {
    auto vertex = compile(GL_VERTEX_SHADER, kShmVertexShader);
    if (!vertex) return std::unexpected(vertex.error());
    auto frag = compile(GL_FRAGMENT_SHADER, fragment);
    if (!frag) {
        glDeleteShader(*vertex);
        return std::unexpected(frag.error());
    }
    ShmProgram p;
    p.program = glCreateProgram();
    glAttachShader(p.program, *vertex);
    glAttachShader(p.program, *frag);
    glLinkProgram(p.program);
    // Once linked, the program no longer needs the shader objects; GL keeps them alive while they
    // are attached, so deleting them here only gives up our handles.
    glDeleteShader(*vertex);
    glDeleteShader(*frag);
    GLint linked = 0;
    glGetProgramiv(p.program, GL_LINK_STATUS, &linked);
    if (linked == 0) {
        glDeleteProgram(p.program);
        return std::unexpected(fmt::format("{} texture shader link failed", kind));
    }
    // Four corners in clip space, ordered for a triangle strip: bottom left, bottom right, top
    // left, top right. They always fill the viewport, so the picture's place and size come from
    // glViewport in draw.
    static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenBuffers(1, &p.buffer);
    glBindBuffer(GL_ARRAY_BUFFER, p.buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    // glUniform1i writes to the program in use, so this has to come before the samplers are set.
    // The units must match draw: RGBA uploads to unit 0, and the Y, U and V planes to units 0, 1
    // and 2.
    glUseProgram(p.program);
    if (std::string_view(kind) == "RGBA") {
        glUniform1i(glGetUniformLocation(p.program, "video_texture"), 0);
    } else {
        glUniform1i(glGetUniformLocation(p.program, "y_texture"), 0);
        glUniform1i(glGetUniformLocation(p.program, "u_texture"), 1);
        glUniform1i(glGetUniformLocation(p.program, "v_texture"), 2);
    }
    p.position = glGetAttribLocation(p.program, "position");
    if (p.position < 0) {
        glDeleteProgram(p.program);
        return std::unexpected(fmt::format("{} texture shader position input is missing", kind));
    }
    return p;
}

// Runs on each draw and returns at once when both programs exist. If the YUV program fails after
// the RGBA one was built, the RGBA one is kept and the next draw tries only the missing one.
// Textures and the completion mode are set up once, after both have succeeded.
std::expected<void, std::string> LinuxSurface::ensure_programs() {
    if (rgba_program_.program != 0 && yuv_program_.program != 0) return {};
    if (rgba_program_.program == 0) {
        auto p = build_program(kRgbaFragmentShader, "RGBA");
        if (!p) return std::unexpected(p.error());
        rgba_program_ = *p;
    }
    if (yuv_program_.program == 0) {
        auto p = build_program(kYuvFragmentShader, "YUV");
        if (!p) return std::unexpected(p.error());
        yuv_program_ = *p;
    }
    // Linear minification is needed because no mipmaps are uploaded: with GL's default filter the
    // textures would be incomplete and sample as black. Clamping to the edge is what OpenGL ES 2
    // demands for sizes that are not powers of two, which video frames usually have.
    glGenTextures(3, textures_);
    for (GLuint t : textures_) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // render_shm reads this choice for each frame. It is made here because the version and
    // extension strings can only be read with the area's context current.
    completion_ =
        shm_fences_available(version ? version : "", ext ? ext : "", "") ? Completion::Fence : Completion::Finish;
    util::log::info(kLogTarget, "[NativeVideo] GL area context {} completion={}", version ? version : "?",
                    completion_ == Completion::Fence ? "fence" : "finish");
    return {};
}

// Uploads one plane; rows are repacked when the stride is wider than the row.
void LinuxSurface::upload(GLuint texture, GLenum format, int bytes_per_pixel, const ShmSurface& s,
                          const SurfacePlane& plane, int w, int h) {
    // The last row needs only its pixels, not a full stride. An RGBA plane 100 wide and 2 high
    // with a stride of 448 has rows of 400 bytes and needs offset + 448 + 400 bytes. The check
    // comes before any pointer is formed, so a plane reaching past the mapping is not read.
    const std::size_t row = static_cast<std::size_t>(w) * bytes_per_pixel;
    const std::size_t need =
        static_cast<std::size_t>(plane.offset) + static_cast<std::size_t>(plane.stride) * (h - 1) + row;
    if (plane.stride < row || need > s.mapping.size()) return;
    const auto* base = static_cast<const std::uint8_t*>(s.mapping.address()) + plane.offset;
    const std::uint8_t* pixels = base;
    // OpenGL ES 2 has no setting for the length of a source row, so padded rows must be packed
    // tightly first. In the example above, 400 of each 448 bytes are copied into repack_, which is
    // kept between frames to save allocations.
    if (plane.stride != row) {
        repack_.resize(row * h);
        for (int y = 0; y < h; ++y)
            std::memcpy(repack_.data() + row * y, base + static_cast<std::size_t>(plane.stride) * y, row);
        pixels = repack_.data();
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture is allocated anew on each upload, so a change of frame size needs no extra
    // handling. OpenGL ES 2 requires the internal format to equal the pixel format.
    glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
}

// Draws one frame; false when nothing was drawn (the frame then goes back at once).
bool LinuxSurface::draw(GtkGLArea* area, const ShmSurface& s) {
    gtk_gl_area_make_current(area);
    if (GError* e = gtk_gl_area_get_error(area)) {
        // An area without a context would fail again on each frame, so the warning is logged only
        // once.
        if (!gl_error_logged_) util::log::warn(kLogTarget, "[NativeVideo] GL area unavailable: {}", e->message);
        gl_error_logged_ = true;
        return false;
    }
    if (auto ready = ensure_programs(); !ready) {
        util::log::error(kLogTarget, "[NativeVideo] RGBA GL upload failed: {}", ready.error());
        return false;
    }
    const auto& d = s.descriptor;
    // upload passes rows without padding. With GL's default alignment of 4, a one-byte plane 3
    // pixels wide would be read as if each row took 4 bytes, and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const bool rgba = d.fourcc == kFourccAB24;
    const int w = static_cast<int>(d.width), h = static_cast<int>(d.height);
    // GTK measures in logical pixels and GL in device pixels. At scale 2 an area of 960 by 540
    // gives 1920 by 1080 here; the geometry call gets the logical size, at least 1 each way, and
    // the scale separately.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    const int aw = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
    const int ah = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
    auto g = compute_display_geometry(d.width, d.height, d.rotation_degrees, std::max(aw / scale, 1),
                                      std::max(ah / scale, 1), d.sample_aspect_ratio, scale, display_mode_);
    if (!g) {
        util::log::error(kLogTarget, "[NativeVideo] invalid shared-memory display geometry: {}", g.error());
        return false;
    }
    if (rgba) {
        glActiveTexture(GL_TEXTURE0);
        upload(textures_[0], GL_RGBA, 4, s, d.planes[0], w, h);
    } else {
        // Chroma planes have half the size, rounded up so an odd last column or row keeps its
        // colour: 1919 by 1079 gives 960 by 540.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            upload(textures_[i], GL_LUMINANCE, 1, s, d.planes[i], i == 0 ? w : cw, i == 0 ? h : ch);
        }
    }
    glViewport(0, 0, aw, ah);
    glClearColor(0, 0, 0, 1);
    // The whole area is cleared to black before the viewport is narrowed to the picture, so the
    // parts the picture leaves free show as black bars.
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(g->pixel_x, g->pixel_y, std::max(g->pixel_width, 1), std::max(g->pixel_height, 1));
    const ShmProgram& p = rgba ? rgba_program_ : yuv_program_;
    glUseProgram(p.program);
    glUniform4f(glGetUniformLocation(p.program, "uv_crop"), g->uv_crop[0], g->uv_crop[1], g->uv_crop[2], g->uv_crop[3]);
    // The mask folds any count of quarter turns into 0 to 3: 5 becomes 1, and -1 becomes 3.
    glUniform1i(glGetUniformLocation(p.program, "uv_rotation"), g->quarter_turns & 3);
    if (!rgba) {
        const YuvColour colour = yuv_colour_for(d);
        glUniform1i(glGetUniformLocation(p.program, "yuv_matrix"), colour.matrix);
        glUniform1i(glGetUniformLocation(p.program, "yuv_full_range"), colour.full_range ? 1 : 0);
    }
    glBindBuffer(GL_ARRAY_BUFFER, p.buffer);
    // The null pointer means offset 0 in the bound array buffer, so the quad's buffer has to be
    // bound first.
    glVertexAttribPointer(static_cast<GLuint>(p.position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(p.position));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

// Maps one of the helper's buffers so that later frames can name it by its id. The counters are
// reset as soon as a new generation is seen, even if its descriptor is then refused. The old
// surfaces are cleared only after the new mapping has succeeded, so a failure leaves them in
// place.
std::expected<void, std::string> LinuxSurface::register_shm_surface(const SurfaceDescriptor& d,
                                                                    std::vector<UniqueFd> fds) {
    if (last_surface_generation_.exchange(d.generation) != d.generation) shm_presentation_counters.reset();
    if (auto valid = validate_surface_descriptor(d, fds.size()); !valid) return valid;
    if (auto shm = check_shm_surface(d, fds.size()); !shm) return shm;
    auto size = shm_surface_size(d);
    auto mapping = map_shm_surface(fds[0].get(), *size);
    if (!mapping) return std::unexpected(mapping.error());
    if (shm_generation_ != d.generation) {
        // Queued frames share ownership of their surface, so a mapping still waiting to be drawn
        // outlives this clear.
        surfaces_.clear();
        shm_generation_ = d.generation;
    }
    auto surface = std::make_shared<ShmSurface>(ShmSurface{d, std::move(fds[0]), std::move(*mapping)});
    // A buffer id registered again within the same generation replaces the earlier surface.
    surfaces_[d.buffer_id] = std::move(surface);
    if (built_) gtk_stack_set_visible_child_name(GTK_STACK(stack_), "shared-memory");
    return {};
}

// Checks a frame against the registered surfaces and queues it. Up to the push an error leaves the
// buffer to fail_surface_job; after it the queue is responsible for the release, and the function
// can only succeed.
std::expected<void, std::string> LinuxSurface::accept_shm_frame(const SurfaceFrameReady& f, std::vector<UniqueFd> fds,
                                                                const HelperControlSender& control) {
    if (auto ok = check_shm_frame_ready(f, fds.size(), shm_generation_, surfaces_.contains(f.buffer_id)); !ok)
        return ok;
    // at() relies on the check above, which was told whether the buffer id is registered.
    const auto& d = surfaces_.at(f.buffer_id)->descriptor;
    // draw casts width and height to int, so larger values must be stopped here.
    if (d.width > INT32_MAX) return std::unexpected(std::string("shared frame width does not fit GTK"));
    if (d.height > INT32_MAX) return std::unexpected(std::string("shared frame height does not fit GTK"));
    const bool yuv = d.fourcc == kFourccYU12;
    // An RGBA frame uses only its first plane, a YUV frame all of them, so only the planes in use
    // are checked.
    for (std::size_t i = 0; i < (yuv ? d.planes.size() : 1); ++i)
        if (d.planes[i].stride > INT32_MAX)
            return std::unexpected(
                std::string(yuv ? "shared YUV stride does not fit GTK" : "shared frame stride does not fit GTK"));
    if (!built_) return std::unexpected(std::string("native viewport is not attached"));
    const SurfaceFrameRelease release{f.generation, f.buffer_id, f.sequence};
    queue_.push_back({release, surfaces_.at(f.buffer_id), control, std::chrono::steady_clock::now()});
    ++shm_presentation_counters.accepted;
    // Only the newest frames wait; older ones go straight back, counted as dropped.
    while (queue_.size() > kShmQueueLimit) {
        (void)send_helper_command(queue_.front().control, ReleaseSurface{queue_.front().release});
        queue_.pop_front();
        ++shm_presentation_counters.dropped;
    }
    shm_presentation_counters.queue_depth = queue_.size();
    // This only asks GTK for a redraw. Several frames may arrive before it happens, and render_shm
    // then draws the last of them.
    if (shm_area_ != nullptr) gtk_gl_area_queue_render(GTK_GL_AREA(shm_area_));
    return {};
}

// A surface message that cannot be shown: the buffer goes back, the generation falls back to
// the web player and the page hears why.
void LinuxSurface::fail_surface_job(NativeVideoState& state, const GtkSurfaceJob& job, const std::string& why) {
    // The buffer goes back first, whatever the state says about the generation. The snapshot is
    // sent only if the state returns one for this generation, while the error itself is reported
    // each time.
    util::log::error(kCommandsLogTarget, "[NativeVideo] GTK surface message failed: {}", why);
    if (job.release) (void)send_helper_command(job.helper_control, ReleaseSurface{*job.release});
    if (auto snap = state.mark_web_fallback(job.generation)) emit_native_video_snapshot(app_, *snap);
    emit_native_video_runtime_error(app_, why);
}

// Returning TRUE tells GTK that the area has been drawn and stops further handlers.
gboolean LinuxSurface::on_shm_render(GtkGLArea* area, GdkGLContext*, gpointer self) {
    static_cast<LinuxSurface*>(self)->render_shm(area);
    return TRUE;
}

gboolean LinuxSurface::on_dmabuf_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
    auto* self = static_cast<LinuxSurface*>(data);
    if (!self->dmabuf_) return TRUE;
    // GTK makes the area's context current before "render", so the first render is the place to
    // find out how completed frames can be detected. The flag keeps later renders from asking
    // again.
    if (!self->dmabuf_completion_known_) {
        const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        EGLDisplay display = eglGetCurrentDisplay();
        const char* egl_ext = display != EGL_NO_DISPLAY ? eglQueryString(display, EGL_EXTENSIONS) : nullptr;
        self->dmabuf_->set_completion(completion_for(version ? version : "", ext ? ext : "", egl_ext ? egl_ext : ""));
        self->dmabuf_completion_known_ = true;
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    self->dmabuf_->render(gtk_widget_get_allocated_width(GTK_WIDGET(area)),
                          gtk_widget_get_allocated_height(GTK_WIDGET(area)), scale, self->display_mode_);
    return TRUE;
}

// The presenter's counterpart to on_shm_fence_poll. The presenter decides through its return value
// whether the timer goes on, and an error of the area is passed to it rather than handled here.
gboolean LinuxSurface::on_fence_poll(gpointer data) {
    auto* self = static_cast<LinuxSurface*>(data);
    if (!self->dmabuf_ || self->dmabuf_area_ == nullptr) return G_SOURCE_REMOVE;
    gtk_gl_area_make_current(GTK_GL_AREA(self->dmabuf_area_));
    std::optional<std::string> error;
    if (GError* e = gtk_gl_area_get_error(GTK_GL_AREA(self->dmabuf_area_))) error = e->message;
    return self->dmabuf_->poll_fence(error) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void LinuxSurface::make_dmabuf_presenter() {
    // The presenter works through a reference to gpu_, so the GPU object is made first and has to
    // outlive it.
    gpu_ = make_gl_gpu();
    dmabuf_ = std::make_unique<DmabufPresenter>(
        *gpu_, DmabufPresenterHooks{[this] {
                                        gtk_stack_set_visible_child_name(GTK_STACK(stack_), "dma-buf");
                                        gtk_gl_area_queue_render(GTK_GL_AREA(dmabuf_area_));
                                    },
                                    [this] { g_timeout_add(1, on_fence_poll, this); },
                                    [this] {
                                        // A GL area renders only while it is mapped, so the window
                                        // has to be shown before the first frame can be drawn. It
                                        // is fully transparent at this point, so no empty overlay
                                        // covers the page.
                                        gtk_widget_set_opacity(window_, 0.0);
                                        gtk_widget_show(viewport_);
                                        gtk_widget_show(window_);
                                        move();
                                    }});
}

}  // namespace mirrowdale::native_video::platform
