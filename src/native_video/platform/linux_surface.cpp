// The native player's overlay on GTK: one class, LinuxSurface, behind the SurfacePlatform jobs
// the runtime and the commands post to the GUI thread. Its parts, in the order of this file:
//
//   the HUD's look           kStylesheet, the SVG icons (svg, load_hud_svg_icon)
//   frame records            ShmSurface, FencedFrame, QueuedFrame; shader compile; the GL area's
//                            capability probe (realize_native_gl_area)
//   LinuxSurface
//     frame paths            run_gtk_surface_job, present_dmabuf_frame, attach_viewport_for_first_frame
//     HUD updates            update_native_hud and the other update_* jobs from the helper's events,
//                            the one-shot HUD capture
//     overlay                build_overlay (popup over the main window), viewport placement and
//                            display mode, build_hud (its widgets and their signals), attach/hide,
//                            move and place over the toplevel
//     GL renderer            the shared-memory area's render, fences and first frame; the RGBA and
//                            YUV programs, plane upload and draw; surface registration; the
//                            DMA-BUF presenter's area
//     HUD actions            dispatch to the helper, page events, seek indicator, key effects,
//                            generated subtitles, fullscreen and display mode cycling
//     input                  pointer and key handling on the video, the HUD's auto-hide, the
//                            transport buttons' callbacks
//   make_linux_surface       the factory the shell calls
//
// An OverlayObserver, when the shell passes one, is told when the overlay is built and gone and
// each time the HUD took the helper's state.

#include "native_video/platform/linux_surface.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "native_video/display_geometry.hpp"
#include "native_video/dmabuf_presenter.hpp"
#include "native_video/hud_controls.hpp"
#include "native_video/platform/gl_gpu.hpp"
#include "native_video/shm_frames.hpp"
#include "native_video/state.hpp"
#include "native_video/webview_events.hpp"
#include "native_video/whisper_job.hpp"
#include "shell_logic/app_handle.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video::platform {

namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::native_video::platform::linux";
constexpr std::string_view kCommandsLogTarget = "mirrowdale_lib::native_video::commands";
constexpr std::size_t kShmQueueLimit = 3;

const char* const kStylesheet = R"CSS(eventbox {
  background-color: #050505;
}

#native-video-hud {
  background: linear-gradient(to bottom, rgba(8, 8, 10, 0.15), rgba(8, 8, 10, 0.92));
  padding: 14px 18px 12px;
  border-radius: 10px;
}

#native-video-hud button {
  color: #f6f6f7;
  background: transparent;
  border: 0;
  border-radius: 19px;
  min-width: 34px;
  min-height: 34px;
  padding: 2px 7px;
  box-shadow: none;
}

#native-video-hud button:hover,
#native-video-hud button:focus {
  background: rgba(255, 255, 255, 0.16);
  outline: 2px solid rgba(69, 163, 255, 0.92);
  outline-offset: -2px;
}

#native-video-hud button:active,
#native-video-hud button:checked {
  background: rgba(69, 163, 255, 0.28);
}

#native-video-hud scale trough {
  min-height: 4px;
  border-radius: 2px;
  background: rgba(255, 255, 255, 0.32);
}

#native-video-hud scale highlight {
  min-height: 4px;
  border-radius: 2px;
  background: #45a3ff;
}

#native-video-hud scale slider {
  min-width: 12px;
  min-height: 12px;
  border-radius: 6px;
  background: #f6f6f7;
  border: 0;
}

#native-video-hud combobox button,
#native-video-hud spinbutton {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.78);
  border-radius: 6px;
}

#native-video-hud label {
  color: #f6f6f7;
}

#native-video-speed-badge,
#native-video-quality-badge {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.84);
  border-radius: 5px;
  padding: 3px 7px;
  font-weight: 600;
}

#native-video-diagnostics {
  color: rgba(246, 246, 247, 0.72);
  font-size: 11px;
}

#native-video-status {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.84);
  border-radius: 5px;
  padding: 3px 7px;
}

#native-video-seek-indicator {
  color: #ffffff;
  background: rgba(8, 8, 10, 0.82);
  border-radius: 24px;
  padding: 10px 16px;
  font-size: 18px;
  font-weight: 700;
}

#native-video-error {
  color: #ffd9d9;
  background: rgba(150, 28, 40, 0.88);
  border-radius: 5px;
  padding: 3px 7px;
}

#native-video-subtitle {
  color: #ffffff;
  background-color: rgba(0, 0, 0, 0.72);
  padding: 6px 10px;
  border-radius: 4px;
  font-size: 18px;
}
)CSS";

std::string svg(std::string_view path, std::string_view extra = "") {
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"white\" d=\"{}\"{}/></svg>\n",
        path, extra);
}
const std::string kIconPrevious = svg("M6 5h2v14H6V5zm3 7 9-7v14l-9-7z");
const std::string kIconPause = svg("M8 5h3v14H8V5zm5 0h3v14h-3V5z");
const std::string kIconPlay = svg("m8 5 11 7-11 7V5z");
const std::string kIconNext = svg("M16 5h2v14h-2V5zM6 5l9 7-9 7V5z");
const std::string kIconVolume =
    svg("M4 9h4l5-4v14l-5-4H4V9zm11.5.1a4 4 0 0 1 0 5.8l-1.4-1.4a2 2 0 0 0 0-3l1.4-1.4zm2.8-2.8a8 8 0 0 1 0 "
        "11.4l-1.4-1.4a6 "
        "6 0 0 0 0-8.6l1.4-1.4z");
const std::string kIconDisplayMode = svg("M4 5h16v14H4V5zm2 2v10h12V7H6zm1 1h10v8H7V8z", " fill-rule=\"evenodd\"");
const std::string kIconFullscreen =
    svg("M4 4h6v2H6v4H4V4zm10 0h6v6h-2V6h-4V4zM4 14h2v4h4v2H4v-6zm14 0h2v6h-6v-2h4v-4z");
const std::string kIconClose =
    svg("m6.7 5.3 5.3 5.3 5.3-5.3 1.4 1.4-5.3 5.3 5.3 5.3-1.4 1.4-5.3-5.3-5.3 5.3-1.4-1.4 5.3-5.3-5.3-5.3 1.4-1.4z");

std::expected<GtkWidget*, std::string> load_hud_svg_icon(const std::string& bytes) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
    if (loader == nullptr) {
        std::string m = fmt::format("failed to create SVG loader: {}", error ? error->message : "");
        g_clear_error(&error);
        return std::unexpected(m);
    }
    std::string failure;
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error))
        failure = fmt::format("failed to decode native HUD icon: {}", error->message);
    else if (!gdk_pixbuf_loader_close(loader, &error))
        failure = fmt::format("failed to finish native HUD icon: {}", error->message);
    g_clear_error(&error);
    GdkPixbuf* pixbuf = failure.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (failure.empty() && pixbuf == nullptr) failure = "native HUD SVG produced no pixels";
    GdkPixbuf* scaled = pixbuf ? gdk_pixbuf_scale_simple(pixbuf, 18, 18, GDK_INTERP_BILINEAR) : nullptr;
    if (failure.empty() && scaled == nullptr) failure = "failed to scale native HUD icon";
    if (!failure.empty()) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(failure);
    }
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
    g_object_unref(scaled);
    g_object_unref(loader);
    return image;
}

// A mapped shared-memory surface: exactly the bytes its planes cover, read-only.
struct ShmSurface {
    SurfaceDescriptor descriptor;
    UniqueFd fd;
    ShmMapping mapping;
};

// A drawn frame whose buffer goes back to the helper once the GPU has read it.
struct FencedFrame {
    GLsync sync = nullptr;
    SurfaceFrameRelease release;
    HelperControlSender control;
};

struct QueuedFrame {
    SurfaceFrameRelease release;
    std::shared_ptr<ShmSurface> surface;
    HelperControlSender control;
    std::chrono::steady_clock::time_point queued;
};

// Compiles one shader; the info log is the error.
std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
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

// What the DMA-BUF area's context offers, logged each time the area is realized.
void realize_native_gl_area(GtkGLArea* area, gpointer) {
    gtk_gl_area_make_current(area);
    if (GError* e = gtk_gl_area_get_error(area)) {
        util::log::error(kLogTarget, "[NativeVideo] GTK GLArea realization failed: {}", e->message);
        return;
    }
    auto probe = [&]() -> std::expected<std::string, std::string> {
        EGLDisplay display = eglGetCurrentDisplay();
        if (display == EGL_NO_DISPLAY) return std::unexpected(std::string("GTK GLArea has no current EGL display"));
        std::string texts[3];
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

class LinuxSurface final : public SurfacePlatform, public std::enable_shared_from_this<LinuxSurface> {
public:
    LinuxSurface(shell_logic::AppHandle& app, GtkWidget* webview, std::shared_ptr<OverlayObserver> observer)
        : app_(app), webview_(webview), observer_(std::move(observer)) {}

    // ---- frame paths ----
    void run_gtk_surface_job(GtkSurfaceJob job) override {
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
        if (!done) fail_surface_job(*state, job, done.error());
    }

    void present_dmabuf_frame(DmabufPresentJob job) override {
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

    void attach_viewport_for_first_frame(shell_logic::AppHandle& app, std::uint64_t generation) override {
        auto state = app.states().get<NativeVideoState>();
        if (!state || state->current_native_generation() != generation) return;
        if (auto r = attach(true); !r) emit_native_video_runtime_error(app, r.error());
    }

    // ---- HUD ----
    void update_native_hud(shell_logic::AppHandle& app, const NativeVideoEvent& e) override {
        auto state = app.states().get<NativeVideoState>();
        if (!built_ || !state || e.generation() != state->current_native_generation()) return;
        hud_updating_ = true;
        const double raw_position = e.f64("position").value_or(0);
        const double position = std::max(raw_position, 0.0), duration = std::max(e.f64("duration").value_or(0), 0.0);
        paused_ = e.boolean("paused").value_or(false);
        cells_.position = position, cells_.paused = paused_;
        cells_.muted = e.boolean("muted").value_or(false);
        cells_.speed = e.f64("speed").value_or(1.0);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mute_), cells_.muted);
        gtk_range_set_value(GTK_RANGE(volume_scale_), std::clamp(e.f64("volume").value_or(1.0), 0.0, 1.0));
        gtk_combo_box_set_active(GTK_COMBO_BOX(speed_combo_), speed_entry_for(cells_.speed));
        set_speed_badge(playback_speed_badge(cells_.speed));
        if (auto audio = e.string("selected_audio_track")) select_id(audio_, *audio);
        select_id(subtitle_, e.string("selected_subtitle_track").value_or("__off__"));
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay_), e.f64("subtitle_delay").value_or(0));
        if (auto engine = e.string("interpolation_engine")) select_id(interpolation_, *engine);
        const double upper = std::max(duration, 1.0);
        gtk_range_set_range(GTK_RANGE(seek_scale_), 0, upper);
        if (!cells_.seek_dragging) gtk_range_set_value(GTK_RANGE(seek_scale_), std::min(position, upper));
        gtk_label_set_text(GTK_LABEL(time_label_),
                           fmt::format("{} / {}", hud_clock_text(position), hud_clock_text(duration)).c_str());
        set_hud_button_icon(play_pause_, paused_ ? kIconPlay : kIconPause);
        if (raw_position >= 0.5) capture_hud_screenshot();
        hud_updating_ = false;
        if (observer_) observer_->controls_changed();
    }
    void update_gpu_path_label(shell_logic::AppHandle& app, const NativeVideoEvent& e, std::optional<double> first,
                               bool enabled) override {
        auto state = app.states().get<NativeVideoState>();
        if (!built_ || !enabled || !state || e.generation() != state->current_native_generation()) return;
        gtk_label_set_text(GTK_LABEL(diagnostics_), diagnostics_badge_text(e, first.value_or(0)).c_str());
    }
    void update_interpolation_combo(std::vector<std::string> engines, std::optional<std::string> svp_status) override {
        if (!built_) return;
        hud_updating_ = true;
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(interpolation_));
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "off", "Interpolation off");
        const bool svp = std::find(engines.begin(), engines.end(), "svp") != engines.end();
        if (svp) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "svp", "SVP 60 fps");
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(interpolation_),
                                    interpolation_selects_svp(svp_status) ? "svp" : "off");
        gtk_widget_set_sensitive(interpolation_, svp);
        gtk_widget_set_tooltip_text(interpolation_, interpolation_tooltip(svp_status).c_str());
        hud_updating_ = false;
        if (observer_) observer_->controls_changed();
    }
    void update_track_choosers(shell_logic::AppHandle& app, std::uint64_t generation, std::vector<TrackInfo> audio,
                               std::vector<TrackInfo> subtitles) override {
        auto state = app.states().get<NativeVideoState>();
        if (!built_ || !state || generation != state->current_native_generation()) return;
        hud_updating_ = true;
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(audio_));
        for (const auto& t : audio)
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(audio_), t.id.c_str(), t.label.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(audio_), default_audio_entry(audio));
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(subtitle_));
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), "__off__", "Subtitles off");
        for (const auto& t : subtitles)
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), t.id.c_str(), t.label.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), default_subtitle_entry(subtitles));
        gtk_widget_set_sensitive(subtitle_, !subtitles.empty());
        gtk_widget_set_sensitive(delay_, !subtitles.empty());
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay_), 0);
        set_whisper_button({"CC+", true});
        hud_updating_ = false;
        if (observer_) observer_->controls_changed();
    }
    void add_subtitle_track_choice(shell_logic::AppHandle& app, std::uint64_t generation, TrackInfo track) override {
        auto state = app.states().get<NativeVideoState>();
        if (!built_ || !state || generation != state->current_native_generation()) return;
        hud_updating_ = true;
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), track.id.c_str(), track.label.c_str());
        gtk_widget_set_sensitive(subtitle_, true);
        gtk_widget_set_sensitive(delay_, true);
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(subtitle_), track.id.c_str());
        hud_updating_ = false;
    }
    void show_subtitle_lines(shell_logic::AppHandle& app, std::uint64_t generation,
                             std::vector<std::string> lines) override {
        auto state = app.states().get<NativeVideoState>();
        if (!built_ || !state || generation != state->current_native_generation()) return;
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
        gtk_label_set_text(GTK_LABEL(subtitle_label_), text.c_str());
        gtk_widget_set_visible(subtitle_label_, !lines.empty());
    }
    void update_status_labels(std::string message, bool error_style) override {
        if (!built_) return;
        if (message.empty()) {
            gtk_widget_hide(status_label_);
            return;
        }
        gtk_widget_set_name(status_label_, error_style ? "native-video-error" : "native-video-status");
        gtk_label_set_text(GTK_LABEL(status_label_), message.c_str());
        gtk_widget_show(status_label_);
        gtk_widget_show(hud_);
    }

    // Selects a menu entry by id; an unknown id leaves the selection as it was.
    static void select_id(GtkWidget* combo, const std::string& id) {
        GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
        const int column = gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo));
        GtkTreeIter it;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
            gchar* entry = nullptr;
            gtk_tree_model_get(model, &it, column, &entry, -1);
            const bool match = entry != nullptr && id == entry;
            g_free(entry);
            if (match) {
                gtk_combo_box_set_active_iter(GTK_COMBO_BOX(combo), &it);
                return;
            }
        }
    }
    void set_hud_button_icon(GtkWidget* button, const std::string& svg_bytes) {
        auto image = load_hud_svg_icon(svg_bytes);
        if (!image) {
            util::log::warn(kLogTarget, "[NativeVideo] Failed to update HUD icon: {}", image.error());
            return;
        }
        gtk_button_set_image(GTK_BUTTON(button), *image);
    }
    // One PNG of the overlay per process, for visual checks of the HUD, where the environment
    // names a file.
    void capture_hud_screenshot() {
        static std::atomic<bool> captured{false};
        const char* path = std::getenv("MIRROWDALE_NATIVE_HUD_SCREENSHOT");
        if (path == nullptr || captured.exchange(true)) return;
        GdkWindow* own = gtk_widget_get_window(window_);
        GdkPixbuf* shot = own ? gdk_pixbuf_get_from_window(own, 0, 0, gtk_widget_get_allocated_width(window_),
                                                           gtk_widget_get_allocated_height(window_))
                              : nullptr;
        if (shot == nullptr) {
            captured = false;
            return;
        }
        GError* error = nullptr;
        if (!gdk_pixbuf_save(shot, path, "png", &error, nullptr)) {
            util::log::warn(kLogTarget, "[NativeVideo] Failed to capture native HUD screenshot: {}",
                            error ? error->message : "");
            g_clear_error(&error);
            captured = false;
        }
        g_object_unref(shot);
    }

    // ---- the commands' jobs ----
    Reply build_overlay(shell_logic::AppHandle&) override {
        if (built_) return {};
        GtkWidget* toplevel = gtk_widget_get_toplevel(webview_);
        if (toplevel == nullptr || !gtk_widget_is_toplevel(toplevel))
            return std::unexpected(std::string("native viewport webview has no GtkWindow toplevel"));
        if (!GTK_IS_WINDOW(toplevel))
            return std::unexpected(
                fmt::format("native viewport toplevel {} is not a GtkWindow", G_OBJECT_TYPE_NAME(toplevel)));
        toplevel_ = GTK_WINDOW(toplevel);
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_set_transient_for(GTK_WINDOW(window_), toplevel_);
        gtk_window_set_attached_to(GTK_WINDOW(window_), webview_);
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
        GtkWidget* fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window_), fixed);
        viewport_ = gtk_event_box_new();
        gtk_fixed_put(GTK_FIXED(fixed), viewport_, 0, 0);

        shm_area_ = gl_area(G_CALLBACK(on_shm_render));
        dmabuf_area_ = gl_area(G_CALLBACK(on_dmabuf_render));
        g_signal_connect(dmabuf_area_, "realize", G_CALLBACK(realize_native_gl_area), nullptr);
        stack_ = gtk_stack_new();
        gtk_widget_set_hexpand(stack_, TRUE), gtk_widget_set_vexpand(stack_, TRUE);
        gtk_stack_add_named(GTK_STACK(stack_), shm_area_, "shared-memory");
        gtk_stack_add_named(GTK_STACK(stack_), dmabuf_area_, "dma-buf");
        GtkWidget* overlay = gtk_overlay_new();
        GtkWidget* video_area = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(video_area), stack_);
        connect_video_area(video_area);
        gtk_container_add(GTK_CONTAINER(overlay), video_area);

        if (auto hud = build_hud(); !hud) {
            gtk_widget_destroy(window_);
            window_ = nullptr;
            return hud;
        }
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), subtitle_label_);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), seek_indicator_);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hud_);
        gtk_container_add(GTK_CONTAINER(viewport_), overlay);
        gtk_widget_show_all(viewport_);
        gtk_widget_hide(status_label_);
        gtk_widget_hide(seek_indicator_);
        gtk_widget_hide(subtitle_label_);
        gtk_widget_hide(speed_badge_);
        gtk_stack_set_visible_child_name(GTK_STACK(stack_), "shared-memory");

        GtkCssProvider* css = gtk_css_provider_new();
        GError* error = nullptr;
        if (!gtk_css_provider_load_from_data(css, kStylesheet, -1, &error)) {
            std::string m = fmt::format("failed to style native viewport: {}", error->message);
            g_clear_error(&error);
            g_object_unref(css);
            gtk_widget_destroy(window_);
            window_ = nullptr;
            return std::unexpected(m);
        }
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_widget_show(fixed);
        gtk_widget_hide(viewport_);
        gtk_widget_hide(window_);
        g_signal_connect(toplevel_, "configure-event", G_CALLBACK(on_toplevel_configure), this);
        // The overlay goes and comes back with the main window (hidden to the tray and shown).
        g_signal_connect(toplevel_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             if (self->window_ != nullptr) gtk_widget_hide(self->window_);
                         }),
                         this);
        g_signal_connect(toplevel_, "show", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             if (self->window_ == nullptr || !self->visible_) return;
                             self->move();
                             gtk_widget_show(self->window_);
                         }),
                         this);
        connect_viewport_input();
        g_signal_connect(toplevel_, "destroy", G_CALLBACK(on_toplevel_destroy), this);
        built_ = true;
        make_dmabuf_presenter();
        native_overlay_active = true;
        if (observer_)
            observer_->overlay_built({toplevel_, window_, viewport_, speed_combo_, speed_badge_, mute_, volume_scale_,
                                      audio_, subtitle_, delay_, interpolation_, diagnostics_, status_label_,
                                      whisper_});
        util::log::info(kLogTarget, "[NativeVideo] native overlay built");
        return {};
    }
    void hide_native_viewport() override { (void)attach(false); }
    Reply update_native_viewport(int x, int y, int width, int height, bool visible) override {
        x = std::max(x, 0), y = std::max(y, 0), width = std::max(width, 1), height = std::max(height, 1);
        if (!built_) return std::unexpected(std::string("native viewport is not attached"));
        if (rect_[0] != x || rect_[1] != y || rect_[2] != width || rect_[3] != height)
            util::log::info(kLogTarget, "[NativeVideo] viewport x={} y={} width={} height={}", x, y, width, height);
        rect_[0] = x, rect_[1] = y, rect_[2] = width, rect_[3] = height;
        gtk_widget_set_size_request(viewport_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
        move();
        return attach(visible);
    }
    void apply_display_mode(const std::string& mode) override {
        if (mode == display_mode_) return;
        display_mode_ = mode;
        if (!built_) return;
        util::log::info(kLogTarget, "[NativeVideo] display mode changed to {}",
                        mode == "fill"       ? "Fill"
                        : mode == "original" ? "Original"
                                             : "Fit");
        gtk_gl_area_queue_render(GTK_GL_AREA(shm_area_));
    }
    Reply release_viewport() override { return attach(false); }

private:
    GtkWidget* gl_area(GCallback render) {
        GtkWidget* area = gtk_gl_area_new();
        gtk_gl_area_set_use_es(GTK_GL_AREA(area), TRUE);
        gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), FALSE);
        gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);
        gtk_gl_area_set_required_version(GTK_GL_AREA(area), 2, 0);
        gtk_widget_set_hexpand(area, TRUE), gtk_widget_set_vexpand(area, TRUE);
        g_signal_connect(area, "render", render, this);
        return area;
    }

    GtkWidget* icon(const std::string& bytes) {
        auto image = load_hud_svg_icon(bytes);
        return image ? *image : gtk_image_new();
    }

    Reply build_hud() {
        for (const auto* bytes :
             {&kIconPrevious, &kIconPause, &kIconNext, &kIconVolume, &kIconDisplayMode, &kIconFullscreen, &kIconClose})
            if (auto probe = load_hud_svg_icon(*bytes); !probe)
                return std::unexpected(probe.error());
            else
                gtk_widget_destroy(*probe);
        hud_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_widget_set_name(hud_, "native-video-hud");
        gtk_widget_set_halign(hud_, GTK_ALIGN_FILL), gtk_widget_set_valign(hud_, GTK_ALIGN_END);
        gtk_widget_set_margin_start(hud_, 22), gtk_widget_set_margin_end(hud_, 22),
            gtk_widget_set_margin_bottom(hud_, 12);
        subtitle_label_ = gtk_label_new("");
        gtk_widget_set_name(subtitle_label_, "native-video-subtitle");
        gtk_widget_set_halign(subtitle_label_, GTK_ALIGN_CENTER), gtk_widget_set_valign(subtitle_label_, GTK_ALIGN_END);
        gtk_widget_set_margin_bottom(subtitle_label_, 92);
        gtk_label_set_line_wrap(GTK_LABEL(subtitle_label_), TRUE);
        gtk_label_set_justify(GTK_LABEL(subtitle_label_), GTK_JUSTIFY_CENTER);
        seek_indicator_ = gtk_label_new("");
        gtk_widget_set_name(seek_indicator_, "native-video-seek-indicator");
        gtk_widget_set_halign(seek_indicator_, GTK_ALIGN_CENTER),
            gtk_widget_set_valign(seek_indicator_, GTK_ALIGN_CENTER);

        auto button = [&](const std::string& svg_bytes, const char* tip) {
            GtkWidget* b = gtk_button_new();
            gtk_button_set_image(GTK_BUTTON(b), icon(svg_bytes));
            gtk_widget_set_tooltip_text(b, tip);
            return b;
        };
        GtkWidget* previous = button(kIconPrevious, "Previous");
        play_pause_ = button(kIconPause, "Pause / Play (Space)");
        GtkWidget* next = button(kIconNext, "Next");
        seek_scale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.1);
        gtk_scale_set_draw_value(GTK_SCALE(seek_scale_), FALSE);
        gtk_widget_set_size_request(seek_scale_, 240, -1);
        time_label_ = gtk_label_new("0:00 / 0:00");
        status_label_ = gtk_label_new("");
        gtk_widget_set_name(status_label_, "native-video-status");
        GtkWidget* mute = mute_ = gtk_toggle_button_new();
        gtk_button_set_image(GTK_BUTTON(mute), icon(kIconVolume));
        gtk_button_set_always_show_image(GTK_BUTTON(mute), TRUE);
        gtk_widget_set_tooltip_text(mute, "Mute / Unmute (M)");
        volume_scale_ = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 1, 0.05);
        gtk_range_set_value(GTK_RANGE(volume_scale_), 1.0);
        gtk_widget_set_size_request(volume_scale_, 110, -1);
        GtkWidget* speed = speed_combo_ = gtk_combo_box_text_new();
        for (const char* s : {"0.5×", "1×", "1.5×", "2×"}) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(speed), s);
        gtk_combo_box_set_active(GTK_COMBO_BOX(speed), 1);
        interpolation_ = gtk_combo_box_text_new();
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation_), "off", "Interpolation off");
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(interpolation_), "off");
        gtk_widget_set_sensitive(interpolation_, FALSE);
        audio_ = gtk_combo_box_text_new();
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(audio_), "default", "Audio");
        gtk_combo_box_set_active(GTK_COMBO_BOX(audio_), 0);
        gtk_widget_set_sensitive(audio_, FALSE);
        gtk_widget_set_tooltip_text(audio_, "Native audio track switching is not available yet");
        subtitle_ = gtk_combo_box_text_new();
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitle_), "__off__", "Subtitles off");
        gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), 0);
        gtk_widget_set_sensitive(subtitle_, FALSE);
        gtk_widget_set_tooltip_text(subtitle_, "Subtitle track");
        GtkWidget* delay = delay_ = gtk_spin_button_new_with_range(-10, 10, 0.25);
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay), 0);
        gtk_widget_set_sensitive(delay, FALSE);
        gtk_widget_set_tooltip_text(delay, "Subtitle delay in seconds");
        GtkWidget* whisper = whisper_ = gtk_button_new_with_label("CC+");
        gtk_widget_set_tooltip_text(whisper, "Generate durable Whisper subtitles");
        GtkWidget* display = display_button_ = button(kIconDisplayMode, "Display mode: Fit");
        GtkWidget* fullscreen = button(kIconFullscreen, "Fullscreen (F)");
        GtkWidget* close = button(kIconClose, "Close (Esc)");
        diagnostics_ = gtk_label_new("GPU -- fps");
        gtk_widget_set_name(diagnostics_, "native-video-diagnostics");
        GtkWidget* speed_badge = speed_badge_ = gtk_label_new("");
        gtk_widget_set_name(speed_badge, "native-video-speed-badge");
        GtkWidget* quality = gtk_label_new("Original");
        gtk_widget_set_name(quality, "native-video-quality-badge");

        GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(top), seek_scale_, TRUE, TRUE, 0);
        for (GtkWidget* w : {time_label_, status_label_, diagnostics_})
            gtk_box_pack_start(GTK_BOX(top), w, FALSE, FALSE, 0);
        // The bottom row of transport controls in one line would be about 1,230 pixels wide with
        // the overlay's stylesheet, so a viewport of 960 would clip its right end (Whisper,
        // quality, display mode, fullscreen, close) out of reach: the track choices get a row of
        // their own below it.
        GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        for (GtkWidget* w : {previous, play_pause_, next, mute})
            gtk_box_pack_start(GTK_BOX(bottom), w, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(bottom), volume_scale_, TRUE, TRUE, 0);
        for (GtkWidget* w : {quality, speed_badge, display, fullscreen, close})
            gtk_box_pack_start(GTK_BOX(bottom), w, FALSE, FALSE, 0);
        GtkWidget* choices = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        for (GtkWidget* w : {speed, interpolation_, audio_, subtitle_, delay, whisper})
            gtk_box_pack_start(GTK_BOX(choices), w, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(hud_), top, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(hud_), bottom, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(hud_), choices, FALSE, FALSE, 0);

        auto on = [this](GtkWidget* w, const char* signal, GCallback cb) { g_signal_connect(w, signal, cb, this); };
        on(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
               static_cast<LinuxSurface*>(d)->emit_hud_event(EventKind::NavigatePrevious);
           }));
        on(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
               static_cast<LinuxSurface*>(d)->emit_hud_event(EventKind::NavigateNext);
           }));
        on(play_pause_, "clicked", G_CALLBACK(on_play_pause));
        on(mute, "toggled", G_CALLBACK(on_mute));
        on(volume_scale_, "value-changed", G_CALLBACK(on_volume));
        on(close, "clicked", G_CALLBACK(on_close));
        on(seek_scale_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
               static_cast<LinuxSurface*>(d)->cells_.seek_dragging = true;
               return FALSE;
           }));
        on(seek_scale_, "button-release-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
               auto* self = static_cast<LinuxSurface*>(d);
               self->cells_.seek_dragging = false;
               self->dispatch_hud_control(HelperCommand::seek(gtk_range_get_value(GTK_RANGE(w))));
               return FALSE;
           }));
        on(seek_scale_, "change-value",
           G_CALLBACK(+[](GtkRange*, GtkScrollType, gdouble value, gpointer d) -> gboolean {
               auto* self = static_cast<LinuxSurface*>(d);
               if (!self->hud_updating_ && !self->cells_.seek_dragging)
                   self->dispatch_hud_control(HelperCommand::seek(value));
               return FALSE;
           }));
        gtk_widget_set_has_tooltip(seek_scale_, TRUE);
        on(seek_scale_, "query-tooltip",
           G_CALLBACK(+[](GtkWidget* w, gint x, gint, gboolean keyboard, GtkTooltip* tip, gpointer) -> gboolean {
               GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(w));
               double value = gtk_range_get_value(GTK_RANGE(w));
               if (!keyboard)
                   value = std::clamp(
                       x / std::max(1.0, double(gtk_widget_get_allocated_width(w))) * gtk_adjustment_get_upper(adj),
                       gtk_adjustment_get_lower(adj), gtk_adjustment_get_upper(adj));
               gtk_tooltip_set_text(tip, hud_clock_text(value).c_str());
               return TRUE;
           }));
        GtkGesture* seek_drag = gtk_gesture_drag_new(seek_scale_);
        gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(seek_drag), TRUE);
        g_object_set_data_full(G_OBJECT(seek_scale_), "native-seek-drag", seek_drag, g_object_unref);
        g_signal_connect(seek_drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag*, gdouble, gdouble, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             self->seek_drag_start_ = gtk_range_get_value(GTK_RANGE(self->seek_scale_));
                             self->cells_.seek_dragging = true;
                         }),
                         this);
        g_signal_connect(
            seek_drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag*, gdouble dx, gdouble, gpointer d) {
                auto* self = static_cast<LinuxSurface*>(d);
                GtkRange* r = GTK_RANGE(self->seek_scale_);
                gtk_range_set_value(
                    r, seek_drag_value(dx, gtk_widget_get_allocated_width(self->seek_scale_),
                                       gtk_adjustment_get_upper(gtk_range_get_adjustment(r)), self->seek_drag_start_));
            }),
            this);
        g_signal_connect(
            seek_drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, gdouble, gdouble, gpointer d) {
                auto* self = static_cast<LinuxSurface*>(d);
                self->cells_.seek_dragging = false;
                self->dispatch_hud_control(HelperCommand::seek(gtk_range_get_value(GTK_RANGE(self->seek_scale_))));
            }),
            this);
        on(speed, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
               auto* self = static_cast<LinuxSurface*>(d);
               if (self->hud_updating_) return;
               const double v = speed_for_entry(gtk_combo_box_get_active(c));
               self->cells_.speed = v;
               self->set_speed_badge(speed_badge_text(v));
               self->dispatch_hud_control(HelperCommand::set_speed(v));
           }));
        on(interpolation_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
               auto* self = static_cast<LinuxSurface*>(d);
               if (self->hud_updating_) return;
               if (auto command = interpolation_choice(active_id(c))) self->dispatch_hud_control(std::move(*command));
           }));
        on(audio_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
               auto* self = static_cast<LinuxSurface*>(d);
               if (self->hud_updating_) return;
               if (auto id = active_id(c)) self->dispatch_hud_control(HelperCommand::select_audio_track(*id));
           }));
        on(subtitle_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
               auto* self = static_cast<LinuxSurface*>(d);
               if (!self->hud_updating_) self->dispatch_hud_control(subtitle_choice(active_id(c)));
           }));
        on(delay, "value-changed", G_CALLBACK(+[](GtkSpinButton* b, gpointer d) {
               auto* self = static_cast<LinuxSurface*>(d);
               if (!self->hud_updating_)
                   self->dispatch_hud_control(HelperCommand::set_subtitle_delay(gtk_spin_button_get_value(b)));
           }));
        on(whisper, "clicked",
           G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->trigger_native_whisper(); }));
        on(display, "clicked",
           G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->cycle_display_mode(); }));
        on(fullscreen, "clicked",
           G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<LinuxSurface*>(d)->toggle_fullscreen(); }));
        return {};
    }

    // Shows or hides the overlay at the requested rectangle over the toplevel. Hiding gives back
    // every frame the overlay holds and the keyboard to the webview.
    Reply attach(bool visible) {
        if (!built_) return std::unexpected(std::string("native viewport is not attached"));
        visible_ = visible;
        if (!visible) {
            hide_overlay();
            return {};
        }
        if (!gtk_widget_get_visible(window_)) activity();
        gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
        gtk_widget_set_opacity(window_, 1.0);
        gtk_widget_show(viewport_);
        move();
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
        place();
        gtk_widget_grab_focus(viewport_);
        return {};
    }
    void hide_overlay() {
        if (dmabuf_) {
            bool current = false;
            if (gtk_widget_get_realized(dmabuf_area_)) {
                gtk_gl_area_make_current(GTK_GL_AREA(dmabuf_area_));
                current = gtk_gl_area_get_error(GTK_GL_AREA(dmabuf_area_)) == nullptr;
            }
            dmabuf_->viewport_hidden(current);
        }
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_widget_hide(window_);
        gtk_widget_hide(viewport_);
        gtk_widget_grab_focus(webview_);
        while (!queue_.empty()) {
            QueuedFrame frame = std::move(queue_.front());
            queue_.pop_front();
            (void)send_helper_command(frame.control, ReleaseSurface{frame.release});
        }
        shm_presentation_counters.queue_depth = 0;
        gtk_label_set_text(GTK_LABEL(subtitle_label_), "");
        gtk_widget_hide(subtitle_label_);
    }
    // Puts the overlay's corner at the viewport's corner in the main window.
    void move() {
        if (!built_ || toplevel_ == nullptr) return;
        GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(toplevel_));
        if (top == nullptr) return;
        int ox = 0, oy = 0;
        gdk_window_get_origin(top, &ox, &oy);
        gtk_window_move(GTK_WINDOW(window_), ox + rect_[0], oy + rect_[1]);
    }
    // Lifts the HUD and the subtitles above the desktop's panels when the viewport reaches below
    // the monitor's work area.
    void place() {
        if (!built_) return;
        GdkWindow* own = gtk_widget_get_window(window_);
        if (own == nullptr) return;
        int ox = 0, oy = 0;
        if (!gdk_window_get_origin(own, &ox, &oy)) return;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(own), own);
        if (monitor == nullptr) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        const auto margins = overlay_bottom_margins(oy, rect_[3], area.y, area.height);
        gtk_widget_set_margin_bottom(hud_, margins.hud);
        gtk_widget_set_margin_bottom(subtitle_label_, margins.subtitle);
    }

    void render_shm(GtkGLArea* area) {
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
        shm_presentation_counters.queue_latency_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - frame.queued)
                .count());
        if (!draw(area, *frame.surface)) {
            (void)send_helper_command(frame.control, ReleaseSurface{frame.release});
            return;
        }
        // The buffer goes back only once the GPU has read it: a fence polled every millisecond
        // where the context has fences, else a glFinish here.
        GLsync sync = completion_ == Completion::Fence ? glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr;
        if (sync == nullptr) {
            glFinish();
            frame_done(frame.release, frame.control);
            return;
        }
        glFlush();
        fenced_.push_back({sync, frame.release, frame.control});
        if (!fence_poll_running_) {
            fence_poll_running_ = true;
            g_timeout_add(1, on_shm_fence_poll, this);
        }
    }

    // The GPU has drawn the frame: its buffer goes back and the first one of a generation is shown.
    void frame_done(const SurfaceFrameRelease& release, const HelperControlSender& control) {
        (void)send_helper_command(control, ReleaseSurface{release});
        const auto drawn = ++shm_presentation_counters.draw_completed;
        if (drawn == 1 || drawn % 60 == 0)
            util::log::info(kLogTarget, "[NativeVideo] shared-memory frames drawn {} (generation {})", drawn,
                            release.generation);
        first_frame(release.generation);
    }

    static gboolean on_shm_fence_poll(gpointer data) {
        auto* self = static_cast<LinuxSurface*>(data);
        if (self->shm_area_ == nullptr) {
            // The window is gone, and its context with it: the buffers go back unfenced.
            for (auto& f : self->fenced_) (void)send_helper_command(f.control, ReleaseSurface{f.release});
            self->fenced_.clear();
            self->fence_poll_running_ = false;
            return G_SOURCE_REMOVE;
        }
        gtk_gl_area_make_current(GTK_GL_AREA(self->shm_area_));
        while (!self->fenced_.empty()) {
            FencedFrame& f = self->fenced_.front();
            const GLenum r = glClientWaitSync(f.sync, 0, 0);
            if (r == GL_TIMEOUT_EXPIRED) return G_SOURCE_CONTINUE;
            FencedFrame done = std::move(f);
            self->fenced_.pop_front();
            glDeleteSync(done.sync);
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
        self->fence_poll_running_ = false;
        return G_SOURCE_REMOVE;
    }

    void first_frame(std::uint64_t generation) {
        auto state = app_.states().get<NativeVideoState>();
        if (!state) return;
        state->record_first_frame_latency(generation);
        if (auto snap = state->mark_native_video_presented(generation)) {
            util::log::info(kCommandsLogTarget, "[NativeVideo] GTK first frame presented for generation {}",
                            generation);
            (void)attach(true);
            emit_native_video_snapshot(app_, *snap);
        }
    }

    // The program of one frame kind, built once in the shared-memory area's context.
    struct ShmProgram {
        GLuint program = 0;
        GLuint buffer = 0;
        GLint position = -1;
    };
    std::expected<ShmProgram, std::string> build_program(const char* fragment, const char* kind) {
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
        glDeleteShader(*vertex);
        glDeleteShader(*frag);
        GLint linked = 0;
        glGetProgramiv(p.program, GL_LINK_STATUS, &linked);
        if (linked == 0) {
            glDeleteProgram(p.program);
            return std::unexpected(fmt::format("{} texture shader link failed", kind));
        }
        static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        glGenBuffers(1, &p.buffer);
        glBindBuffer(GL_ARRAY_BUFFER, p.buffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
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

    std::expected<void, std::string> ensure_programs() {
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
        completion_ =
            shm_fences_available(version ? version : "", ext ? ext : "", "") ? Completion::Fence : Completion::Finish;
        util::log::info(kLogTarget, "[NativeVideo] GL area context {} completion={}", version ? version : "?",
                        completion_ == Completion::Fence ? "fence" : "finish");
        return {};
    }

    // Uploads one plane; rows are repacked when the stride is wider than the row.
    void upload(GLuint texture, GLenum format, int bytes_per_pixel, const ShmSurface& s, const SurfacePlane& plane,
                int w, int h) {
        const std::size_t row = static_cast<std::size_t>(w) * bytes_per_pixel;
        const std::size_t need =
            static_cast<std::size_t>(plane.offset) + static_cast<std::size_t>(plane.stride) * (h - 1) + row;
        if (plane.stride < row || need > s.mapping.size()) return;
        const auto* base = static_cast<const std::uint8_t*>(s.mapping.address()) + plane.offset;
        const std::uint8_t* pixels = base;
        if (plane.stride != row) {
            repack_.resize(row * h);
            for (int y = 0; y < h; ++y)
                std::memcpy(repack_.data() + row * y, base + static_cast<std::size_t>(plane.stride) * y, row);
            pixels = repack_.data();
        }
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
    }

    // Draws one frame; false when nothing was drawn (the frame then goes back at once).
    bool draw(GtkGLArea* area, const ShmSurface& s) {
        gtk_gl_area_make_current(area);
        if (GError* e = gtk_gl_area_get_error(area)) {
            if (!gl_error_logged_) util::log::warn(kLogTarget, "[NativeVideo] GL area unavailable: {}", e->message);
            gl_error_logged_ = true;
            return false;
        }
        if (auto ready = ensure_programs(); !ready) {
            util::log::error(kLogTarget, "[NativeVideo] RGBA GL upload failed: {}", ready.error());
            return false;
        }
        const auto& d = s.descriptor;
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        const bool rgba = d.fourcc == kFourccAB24;
        const int w = static_cast<int>(d.width), h = static_cast<int>(d.height);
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
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            for (int i = 0; i < 3; ++i) {
                glActiveTexture(GL_TEXTURE0 + i);
                upload(textures_[i], GL_LUMINANCE, 1, s, d.planes[i], i == 0 ? w : cw, i == 0 ? h : ch);
            }
        }
        glViewport(0, 0, aw, ah);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(g->pixel_x, g->pixel_y, std::max(g->pixel_width, 1), std::max(g->pixel_height, 1));
        const ShmProgram& p = rgba ? rgba_program_ : yuv_program_;
        glUseProgram(p.program);
        glUniform4f(glGetUniformLocation(p.program, "uv_crop"), g->uv_crop[0], g->uv_crop[1], g->uv_crop[2],
                    g->uv_crop[3]);
        glUniform1i(glGetUniformLocation(p.program, "uv_rotation"), g->quarter_turns & 3);
        if (!rgba) {
            const YuvColour colour = yuv_colour_for(d);
            glUniform1i(glGetUniformLocation(p.program, "yuv_matrix"), colour.matrix);
            glUniform1i(glGetUniformLocation(p.program, "yuv_full_range"), colour.full_range ? 1 : 0);
        }
        glBindBuffer(GL_ARRAY_BUFFER, p.buffer);
        glVertexAttribPointer(static_cast<GLuint>(p.position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(static_cast<GLuint>(p.position));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        return true;
    }

    std::expected<void, std::string> register_shm_surface(const SurfaceDescriptor& d, std::vector<UniqueFd> fds) {
        if (last_surface_generation_.exchange(d.generation) != d.generation) shm_presentation_counters.reset();
        if (auto valid = validate_surface_descriptor(d, fds.size()); !valid) return valid;
        if (auto shm = check_shm_surface(d, fds.size()); !shm) return shm;
        auto size = shm_surface_size(d);
        auto mapping = map_shm_surface(fds[0].get(), *size);
        if (!mapping) return std::unexpected(mapping.error());
        if (shm_generation_ != d.generation) {
            surfaces_.clear();
            shm_generation_ = d.generation;
        }
        auto surface = std::make_shared<ShmSurface>(ShmSurface{d, std::move(fds[0]), std::move(*mapping)});
        surfaces_[d.buffer_id] = std::move(surface);
        if (built_) gtk_stack_set_visible_child_name(GTK_STACK(stack_), "shared-memory");
        return {};
    }

    std::expected<void, std::string> accept_shm_frame(const SurfaceFrameReady& f, std::vector<UniqueFd> fds,
                                                      const HelperControlSender& control) {
        if (auto ok = check_shm_frame_ready(f, fds.size(), shm_generation_, surfaces_.contains(f.buffer_id)); !ok)
            return ok;
        const auto& d = surfaces_.at(f.buffer_id)->descriptor;
        if (d.width > INT32_MAX) return std::unexpected(std::string("shared frame width does not fit GTK"));
        if (d.height > INT32_MAX) return std::unexpected(std::string("shared frame height does not fit GTK"));
        const bool yuv = d.fourcc == kFourccYU12;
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
        if (shm_area_ != nullptr) gtk_gl_area_queue_render(GTK_GL_AREA(shm_area_));
        return {};
    }

    // A surface message that cannot be shown: the buffer goes back, the generation falls back to
    // the web player and the page hears why.
    void fail_surface_job(NativeVideoState& state, const GtkSurfaceJob& job, const std::string& why) {
        util::log::error(kCommandsLogTarget, "[NativeVideo] GTK surface message failed: {}", why);
        if (job.release) (void)send_helper_command(job.helper_control, ReleaseSurface{*job.release});
        if (auto snap = state.mark_web_fallback(job.generation)) emit_native_video_snapshot(app_, *snap);
        emit_native_video_runtime_error(app_, why);
    }

    static gboolean on_shm_render(GtkGLArea* area, GdkGLContext*, gpointer self) {
        static_cast<LinuxSurface*>(self)->render_shm(area);
        return TRUE;
    }
    static gboolean on_dmabuf_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
        auto* self = static_cast<LinuxSurface*>(data);
        if (!self->dmabuf_) return TRUE;
        if (!self->dmabuf_completion_known_) {
            const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
            const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
            EGLDisplay display = eglGetCurrentDisplay();
            const char* egl_ext = display != EGL_NO_DISPLAY ? eglQueryString(display, EGL_EXTENSIONS) : nullptr;
            self->dmabuf_->set_completion(
                completion_for(version ? version : "", ext ? ext : "", egl_ext ? egl_ext : ""));
            self->dmabuf_completion_known_ = true;
        }
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
        self->dmabuf_->render(gtk_widget_get_allocated_width(GTK_WIDGET(area)),
                              gtk_widget_get_allocated_height(GTK_WIDGET(area)), scale, self->display_mode_);
        return TRUE;
    }
    static gboolean on_fence_poll(gpointer data) {
        auto* self = static_cast<LinuxSurface*>(data);
        if (!self->dmabuf_ || self->dmabuf_area_ == nullptr) return G_SOURCE_REMOVE;
        gtk_gl_area_make_current(GTK_GL_AREA(self->dmabuf_area_));
        std::optional<std::string> error;
        if (GError* e = gtk_gl_area_get_error(GTK_GL_AREA(self->dmabuf_area_))) error = e->message;
        return self->dmabuf_->poll_fence(error) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    void make_dmabuf_presenter() {
        gpu_ = make_gl_gpu();
        dmabuf_ = std::make_unique<DmabufPresenter>(
            *gpu_, DmabufPresenterHooks{[this] {
                                            gtk_stack_set_visible_child_name(GTK_STACK(stack_), "dma-buf");
                                            gtk_gl_area_queue_render(GTK_GL_AREA(dmabuf_area_));
                                        },
                                        [this] { g_timeout_add(1, on_fence_poll, this); },
                                        [this] {
                                            gtk_widget_set_opacity(window_, 0.0);
                                            gtk_widget_show(viewport_);
                                            gtk_widget_show(window_);
                                            move();
                                        }});
    }
    static gboolean on_toplevel_configure(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<LinuxSurface*>(self)->move();
        return FALSE;
    }
    static void on_toplevel_destroy(GtkWidget*, gpointer self) {
        auto* s = static_cast<LinuxSurface*>(self);
        native_overlay_active = false;
        if (s->window_ != nullptr) gtk_widget_destroy(s->window_);
        s->window_ = nullptr;
        s->shm_area_ = nullptr;
        s->built_ = false;
        if (s->observer_) s->observer_->overlay_gone();
    }
    static std::optional<std::string> active_id(GtkComboBox* c) {
        const char* id = gtk_combo_box_get_active_id(c);
        return id ? std::optional<std::string>(id) : std::nullopt;
    }
    // The one way a HUD control reaches the helper; it never waits for an answer.
    void dispatch_hud_control(HelperCommand command) {
        auto state = app_.states().get<NativeVideoState>();
        if (!state) return;
        if (auto r = send_playback_command(*state, std::move(command)); !r)
            util::log::warn(kLogTarget, "[NativeVideo] HUD control ignored: {}", r.error());
    }
    void emit_hud_event(EventKind kind) {
        auto state = app_.states().get<NativeVideoState>();
        if (!state) return;
        auto e = make_event(kind);
        *e.field("generation") = state->current_native_generation();
        (void)emit_native_video_event(app_, e);
    }
    void set_speed_badge(const std::optional<std::string>& text) {
        if (speed_badge_ == nullptr) return;
        gtk_label_set_text(GTK_LABEL(speed_badge_), text ? text->c_str() : "");
        gtk_widget_set_visible(speed_badge_, text.has_value());
    }
    void show_seek_indicator(const std::string& text) {
        gtk_label_set_text(GTK_LABEL(seek_indicator_), text.c_str());
        gtk_widget_show(seek_indicator_);
        util::log::info(kLogTarget, "[NativeVideo] seek indicator {}", text);
        struct Pending {
            GtkWidget* label;
            std::string text;
        };
        auto* pending = new Pending{seek_indicator_, text};
        g_object_add_weak_pointer(G_OBJECT(seek_indicator_), reinterpret_cast<gpointer*>(&pending->label));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 600,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                if (p->label != nullptr && p->text == gtk_label_get_text(GTK_LABEL(p->label)))
                    gtk_widget_hide(p->label);
                return G_SOURCE_REMOVE;
            },
            pending,
            [](gpointer data) {
                auto* p = static_cast<Pending*>(data);
                if (p->label != nullptr)
                    g_object_remove_weak_pointer(G_OBJECT(p->label), reinterpret_cast<gpointer*>(&p->label));
                delete p;
            });
    }
    void apply(const HudEffect& e) {
        if (e.indicator) show_seek_indicator(*e.indicator);
        if (e.badge_changed) set_speed_badge(e.badge);
        if (e.toggle_fullscreen) toggle_fullscreen();
        if (e.toggle_diagnostics) gtk_widget_set_visible(diagnostics_, !gtk_widget_get_visible(diagnostics_));
        if (e.toggle_subtitles) {
            const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(subtitle_));
            if (id != nullptr && std::string_view(id) == "__off__")
                gtk_combo_box_set_active(GTK_COMBO_BOX(subtitle_), 1);
            else
                gtk_combo_box_set_active_id(GTK_COMBO_BOX(subtitle_), "__off__");
        }
        if (e.volume_step != 0)
            gtk_range_set_value(GTK_RANGE(volume_scale_),
                                std::clamp(gtk_range_get_value(GTK_RANGE(volume_scale_)) + e.volume_step, 0.0, 1.0));
        if (e.event == HudEvent::CloseRequested) emit_hud_event(EventKind::CloseRequested);
        if (e.command) dispatch_hud_control(*e.command);
    }
    void set_whisper_button(const WhisperButton& b) {
        gtk_button_set_label(GTK_BUTTON(whisper_), b.label.c_str());
        gtk_widget_set_sensitive(whisper_, b.sensitive);
    }
    void trigger_native_whisper() {
        auto state = app_.states().get<NativeVideoState>();
        if (!state) return;
        const std::uint64_t g = state->current_native_generation();
        set_whisper_button({"CC\u2026", false});
        auto media = state->current_media_for_generation(g);
        if (!media) {
            util::log::warn(kLogTarget, "[NativeVideo] Whisper generation ignored: {}",
                            "Whisper request belongs to a stale native generation");
            set_whisper_button({"CC!", true});
            return;
        }
        NativeWhisperJob job{g, media->path, media->item_id,
                             std::isfinite(media->position) ? std::max(media->position, 0.0) : 0.0};
        auto weak = weak_from_this();
        auto* app = &app_;
        std::thread([job, weak, app, state] {
            auto service = whisper_service();
            WhisperJobDeps deps{service.generate,
                                service.query_status,
                                [state] { return state->current_native_generation(); },
                                [state, app](HelperCommand c) -> std::expected<void, std::string> {
                                    auto runtime = start_native_video_runtime(*state, *app);
                                    if (!runtime) return std::unexpected(runtime.error());
                                    if (!runtime->sender.send(std::move(c)))
                                        return std::unexpected(std::string("native video runtime is not running"));
                                    return {};
                                },
                                [app, weak, state](std::uint64_t generation, const std::string& status,
                                                   const std::optional<std::string>& message) {
                                    app->emit("native-video-whisper-status",
                                              whisper_status_payload(generation, status, message));
                                    (void)app->post_to_gui([weak, state, generation, status] {
                                        auto self = weak.lock();
                                        if (!self || !self->built_ || state->current_native_generation() != generation)
                                            return;
                                        self->set_whisper_button(whisper_button_for(status));
                                    });
                                },
                                [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }};
            run_native_whisper_job(job, deps);
        }).detach();
    }
    void toggle_fullscreen() {
        fullscreen_ = !fullscreen_;
        if (fullscreen_)
            gtk_window_fullscreen(toplevel_);
        else
            gtk_window_unfullscreen(toplevel_);
        util::log::info(kLogTarget, "[NativeVideo] fullscreen {}", fullscreen_ ? "on" : "off");
    }
    void cycle_display_mode() {
        const std::string mode = next_display_mode(display_mode_);
        gtk_widget_set_tooltip_text(display_button_, display_mode_tooltip(mode).c_str());
        apply_display_mode(mode);
        if (auto state = app_.states().get<NativeVideoState>()) {
            std::lock_guard lock(state->state_lock);
            state->state.playback.display_mode = mode;
        }
    }
    void activity() {
        last_activity_ = std::chrono::steady_clock::now();
        if (hud_ != nullptr && !gtk_widget_get_visible(hud_)) gtk_widget_show(hud_);
    }
    void connect_video_area(GtkWidget* area) {
        gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(area, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* b, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             if (b->button != 1) return gboolean(FALSE);
                             if (b->type == GDK_2BUTTON_PRESS)
                                 self->toggle_fullscreen();
                             else if (b->type == GDK_BUTTON_PRESS)
                                 self->apply(video_area_press(b->x, gtk_widget_get_allocated_width(w), self->cells_));
                             return gboolean(TRUE);
                         }),
                         this);
        GtkGesture* swipe = gtk_gesture_drag_new(area);
        gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(swipe), TRUE);
        g_object_set_data_full(G_OBJECT(area), "native-swipe", swipe, g_object_unref);
        g_signal_connect(swipe, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, gdouble dx, gdouble dy, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             self->activity();
                             self->apply(video_area_swipe(dx, dy, self->cells_));
                         }),
                         this);
    }
    gboolean overlay_key(GtkWidget*, GdkEventKey* k) {
        // A HUD control with the focus keeps its own keys.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
        if (focus != nullptr && focus != viewport_ && gtk_widget_is_ancestor(focus, hud_)) return FALSE;
        activity();
        const char* name = gdk_keyval_name(k->keyval);
        auto e =
            hud_key(name ? name : "", (k->state & GDK_SHIFT_MASK) != 0, (k->state & GDK_CONTROL_MASK) != 0, cells_);
        if (!e.handled) return FALSE;
        util::log::info(kLogTarget, "[NativeVideo] HUD key {}", name);
        apply(e);
        return TRUE;
    }
    void connect_viewport_input() {
        gtk_widget_add_events(viewport_, GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
        gtk_widget_set_can_focus(viewport_, TRUE);
        g_signal_connect(viewport_, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                             static_cast<LinuxSurface*>(d)->activity();
                             return gboolean(FALSE);
                         }),
                         this);
        auto key = +[](GtkWidget* w, GdkEventKey* k, gpointer d) -> gboolean {
            return static_cast<LinuxSurface*>(d)->overlay_key(w, k);
        };
        g_signal_connect(window_, "key-press-event", G_CALLBACK(key), this);
        // The overlay is a popup the window manager never focuses: while it shows, the keys
        // pressed in the main window are its keys.
        g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* k, gpointer d) {
                             auto* self = static_cast<LinuxSurface*>(d);
                             if (!self->built_ || !self->visible_) return gboolean(FALSE);
                             return self->overlay_key(w, k);
                         }),
                         this);
        gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_POINTER_MOTION_MASK);
        last_activity_ = std::chrono::steady_clock::now();
        g_object_add_weak_pointer(G_OBJECT(hud_), reinterpret_cast<gpointer*>(&hud_));
        g_timeout_add(500, on_autohide_tick, this);
    }
    static gboolean on_autohide_tick(gpointer d) {
        auto* self = static_cast<LinuxSurface*>(d);
        if (self->hud_ == nullptr) return G_SOURCE_REMOVE;
        GtkWidget* focus = self->window_ ? gtk_window_get_focus(GTK_WINDOW(self->window_)) : nullptr;
        const bool focus_in_hud = focus != nullptr && gtk_widget_is_ancestor(focus, self->hud_);
        const double idle =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - self->last_activity_).count();
        if (gtk_widget_get_visible(self->hud_) && hud_should_hide(idle, self->cells_.seek_dragging, focus_in_hud)) {
            gtk_widget_hide(self->hud_);
            util::log::info(kLogTarget, "[NativeVideo] HUD hidden after inactivity");
        }
        return G_SOURCE_CONTINUE;
    }
    // Guarded: writes of the helper's own state into the widgets send nothing back.
    void playback(HelperCommand command) {
        if (!hud_updating_) dispatch_hud_control(std::move(command));
    }
    static void on_play_pause(GtkButton*, gpointer self) {
        auto* s = static_cast<LinuxSurface*>(self);
        s->dispatch_hud_control(HelperCommand::set_paused(!s->paused_));
    }
    static void on_mute(GtkToggleButton* b, gpointer data) {
        auto* self = static_cast<LinuxSurface*>(data);
        if (self->hud_updating_) return;
        const bool wanted = gtk_toggle_button_get_active(b);
        // The button shows the muted state only once the helper confirms it.
        self->hud_updating_ = true;
        gtk_toggle_button_set_active(b, self->cells_.muted);
        self->hud_updating_ = false;
        self->dispatch_hud_control(HelperCommand::set_muted(wanted));
    }
    static void on_volume(GtkRange* r, gpointer self) {
        static_cast<LinuxSurface*>(self)->playback(HelperCommand::set_volume(gtk_range_get_value(r)));
    }
    static void on_close(GtkButton*, gpointer self) {
        static_cast<LinuxSurface*>(self)->emit_hud_event(EventKind::CloseRequested);
    }

    shell_logic::AppHandle& app_;
    GtkWidget* webview_;
    std::shared_ptr<OverlayObserver> observer_;
    GtkWindow* toplevel_ = nullptr;
    bool built_ = false, visible_ = false, hud_updating_ = false, paused_ = false;
    int rect_[4] = {0, 0, 1, 1};
    std::string display_mode_ = "fit";
    GtkWidget *window_ = nullptr, *viewport_ = nullptr, *shm_area_ = nullptr, *dmabuf_area_ = nullptr,
              *stack_ = nullptr;
    GtkWidget *hud_ = nullptr, *play_pause_ = nullptr, *seek_scale_ = nullptr, *time_label_ = nullptr;
    GtkWidget *status_label_ = nullptr, *diagnostics_ = nullptr, *volume_scale_ = nullptr, *interpolation_ = nullptr;
    GtkWidget *audio_ = nullptr, *subtitle_ = nullptr, *subtitle_label_ = nullptr, *seek_indicator_ = nullptr;
    std::map<std::uint32_t, std::shared_ptr<ShmSurface>> surfaces_;
    std::optional<std::uint64_t> shm_generation_;
    std::atomic<std::uint64_t> last_surface_generation_{0};
    std::deque<QueuedFrame> queue_;
    ShmProgram rgba_program_, yuv_program_;
    std::deque<FencedFrame> fenced_;
    bool fence_poll_running_ = false;
    GLuint textures_[3] = {0, 0, 0};
    Completion completion_ = Completion::Finish;
    bool gl_error_logged_ = false;
    HudCells cells_;
    bool fullscreen_ = false;
    double seek_drag_start_ = 0;
    std::chrono::steady_clock::time_point last_activity_;
    GtkWidget *mute_ = nullptr, *speed_combo_ = nullptr, *delay_ = nullptr, *display_button_ = nullptr,
              *speed_badge_ = nullptr, *whisper_ = nullptr;
    std::vector<std::uint8_t> repack_;
    std::unique_ptr<GpuApi> gpu_;
    std::unique_ptr<DmabufPresenter> dmabuf_;
    bool dmabuf_completion_known_ = false;
};

}  // namespace

std::shared_ptr<SurfacePlatform> make_linux_surface(shell_logic::AppHandle& app, GtkWidget* webview,
                                                    std::shared_ptr<OverlayObserver> observer) {
    return std::make_shared<LinuxSurface>(app, webview, std::move(observer));
}

}  // namespace mirrowdale::native_video::platform
