// The native player's overlay on GTK: one class, LinuxSurface (linux_surface_parts.hpp), behind
// the SurfacePlatform jobs the runtime and the commands post to the GUI thread. Its parts:
//
//   linux_surface.cpp        the overlay: build_overlay (a popup over the main window, its
//                            stylesheet), viewport placement, display mode and fullscreen,
//                            attach/hide, move and place over the toplevel; make_linux_surface
//   linux_surface_hud.cpp    the HUD: its icons and widgets (build_hud), the update_* jobs from the
//                            helper's events, the one-shot HUD capture, and what its controls send
//                            (dispatch to the helper, page events, seek indicator, key effects,
//                            generated subtitles, the transport buttons' callbacks)
//   linux_surface_gl.cpp     the GL renderer: the frame paths (run_gtk_surface_job,
//                            present_dmabuf_frame), the shared-memory area's render, fences and
//                            first frame, the RGBA and YUV programs, plane upload and draw, surface
//                            registration, the DMA-BUF presenter's area and its capability probe
//   linux_surface_input.cpp  input: pointer and keys on the video, the HUD's auto-hide
//
// An OverlayObserver, when the shell passes one, is told when the overlay is built and gone and
// each time the HUD took the helper's state.

#include "native_video/platform/linux_surface_parts.hpp"

#include <fmt/format.h>

#include "native_video/display_geometry.hpp"
#include "native_video/state.hpp"
#include "native_video/webview_events.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video::platform {

namespace {

// Loaded for the whole screen, so the ids tie the rules to the HUD's own widgets and must equal
// the names those widgets are given. The button radius follows from its size: 34px minimum height
// plus 2px padding above and below is 38px, and half of that, 19px, gives round ends.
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

}  // namespace

// A frame of an earlier generation must not bring the overlay back, so nothing happens unless the
// given generation is still the current one. There is no reply to carry a failure, so it goes to
// the page as a runtime error.
void LinuxSurface::attach_viewport_for_first_frame(shell_logic::AppHandle& app, std::uint64_t generation) {
    auto state = app.states().get<NativeVideoState>();
    if (!state || state->current_native_generation() != generation) return;
    if (auto r = attach(true); !r) emit_native_video_runtime_error(app, r.error());
}

// ---- the commands' jobs ----
Reply LinuxSurface::build_overlay(shell_logic::AppHandle&) {
    // A second call succeeds without building anything. On failure built_ stays false, so a later
    // call starts again from the toplevel lookup.
    if (built_) return {};
    // GTK returns the topmost ancestor even when the webview is not yet inside a window, hence the
    // separate toplevel check and then the GtkWindow check before the cast.
    GtkWidget* toplevel = gtk_widget_get_toplevel(webview_);
    if (toplevel == nullptr || !gtk_widget_is_toplevel(toplevel))
        return std::unexpected(std::string("native viewport webview has no GtkWindow toplevel"));
    if (!GTK_IS_WINDOW(toplevel))
        return std::unexpected(
            fmt::format("native viewport toplevel {} is not a GtkWindow", G_OBJECT_TYPE_NAME(toplevel)));
    toplevel_ = GTK_WINDOW(toplevel);
    // A popup is not placed by the window manager, so the code has to keep it over the viewport
    // itself: move() does so on each geometry update and each configure event of the main window.
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_transient_for(GTK_WINDOW(window_), toplevel_);
    gtk_window_set_attached_to(GTK_WINDOW(window_), webview_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    // The overlay must not take the keyboard while it is hidden or being built; attach(true) turns
    // focus on and hide_overlay turns it off again.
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
    // Both renderers' areas live in one stack, so switching the frame path only changes the
    // visible child. The names are the keys for that switch.
    gtk_stack_add_named(GTK_STACK(stack_), shm_area_, "shared-memory");
    gtk_stack_add_named(GTK_STACK(stack_), dmabuf_area_, "dma-buf");
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* video_area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(video_area), stack_);
    connect_video_area(video_area);
    gtk_container_add(GTK_CONTAINER(overlay), video_area);

    if (auto hud = build_hud(); !hud) {
        // Destroying the popup also destroys the children already added to it. The null pointer
        // marks the overlay as absent.
        gtk_widget_destroy(window_);
        window_ = nullptr;
        return hud;
    }
    // Later overlays are drawn above earlier ones, so the HUD lies over the seek indicator, which
    // lies over the subtitles.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), subtitle_label_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), seek_indicator_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hud_);
    gtk_container_add(GTK_CONTAINER(viewport_), overlay);
    // show_all shows every child, so the widgets that should appear only when they have something
    // to say are hidden again right after it.
    gtk_widget_show_all(viewport_);
    gtk_widget_hide(status_label_);
    gtk_widget_hide(seek_indicator_);
    gtk_widget_hide(subtitle_label_);
    gtk_widget_hide(speed_badge_);
    // A GtkStack switches only to a child that is itself visible, so this has to follow show_all.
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
    // The screen holds its own reference to the provider by now, so the local one can go.
    g_object_unref(css);
    // The fixed container is outside viewport_ and was not reached by show_all. The viewport and
    // the popup are hidden next, so nothing appears until attach(true).
    gtk_widget_show(fixed);
    gtk_widget_hide(viewport_);
    gtk_widget_hide(window_);
    g_signal_connect(toplevel_, "configure-event", G_CALLBACK(on_toplevel_configure), this);
    // The overlay goes and comes back with the main window (hidden to the tray and shown).
    g_signal_connect(toplevel_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         // Hides only the popup and leaves visible_ as it was, which is how the
                         // show handler below knows whether to bring it back.
                         auto* self = static_cast<LinuxSurface*>(d);
                         if (self->window_ != nullptr) gtk_widget_hide(self->window_);
                     }),
                     this);
    g_signal_connect(toplevel_, "show", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* self = static_cast<LinuxSurface*>(d);
                         if (self->window_ == nullptr || !self->visible_) return;
                         // The main window may come back at another place, so the popup is moved
                         // before it is shown.
                         self->move();
                         gtk_widget_show(self->window_);
                     }),
                     this);
    connect_viewport_input();
    g_signal_connect(toplevel_, "destroy", G_CALLBACK(on_toplevel_destroy), this);
    // Set only after the last step that can fail, because attach, move and place take it as proof
    // that the widgets exist.
    built_ = true;
    make_dmabuf_presenter();
    native_overlay_active = true;
    if (observer_)
        observer_->overlay_built({toplevel_, window_, viewport_, speed_combo_, speed_badge_, mute_, volume_scale_,
                                  audio_, subtitle_, delay_, interpolation_, diagnostics_, status_label_, whisper_});
    util::log::info(kLogTarget, "[NativeVideo] native overlay built");
    return {};
}

// The only error attach(false) can give is that no overlay is built, and then there is nothing to
// hide.
void LinuxSurface::hide_native_viewport() { (void)attach(false); }

Reply LinuxSurface::update_native_viewport(int x, int y, int width, int height, bool visible) {
    // Positions are held at 0 or more and sizes at 1 or more, since GTK cannot resize a window to
    // nothing: -5, 10, 0, 300 becomes 0, 10, 1, 300.
    x = std::max(x, 0), y = std::max(y, 0), width = std::max(width, 1), height = std::max(height, 1);
    if (!built_) return std::unexpected(std::string("native viewport is not attached"));
    if (rect_[0] != x || rect_[1] != y || rect_[2] != width || rect_[3] != height)
        util::log::info(kLogTarget, "[NativeVideo] viewport x={} y={} width={} height={}", x, y, width, height);
    // Stored before move(), which reads the position from rect_. It is stored for a hidden
    // viewport too, so a later attach(true) opens at the latest rectangle.
    rect_[0] = x, rect_[1] = y, rect_[2] = width, rect_[3] = height;
    // The popup is not resizable by the user, so its size follows its content's request; the
    // request and the window size are therefore changed together.
    gtk_widget_set_size_request(viewport_, width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    move();
    return attach(visible);
}

void LinuxSurface::apply_display_mode(const std::string& mode) {
    if (mode == display_mode_) return;
    // Recorded even before the overlay exists, so a mode chosen early is kept. Only the redraw
    // below needs the widgets.
    display_mode_ = mode;
    if (!built_) return;
    util::log::info(kLogTarget, "[NativeVideo] display mode changed to {}",
                    mode == "fill"       ? "Fill"
                    : mode == "original" ? "Original"
                                         : "Fit");
    gtk_gl_area_queue_render(GTK_GL_AREA(shm_area_));
}

Reply LinuxSurface::release_viewport() { return attach(false); }

// Shows or hides the overlay at the requested rectangle over the toplevel. Hiding gives back
// every frame the overlay holds and the keyboard to the webview.
Reply LinuxSurface::attach(bool visible) {
    if (!built_) return std::unexpected(std::string("native viewport is not attached"));
    visible_ = visible;
    if (!visible) {
        hide_overlay();
        return {};
    }
    // Runs only when the popup goes from hidden to shown, so repeated geometry updates of a
    // visible overlay do not count as activity.
    if (!gtk_widget_get_visible(window_)) activity();
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    gtk_widget_set_opacity(window_, 1.0);
    gtk_widget_show(viewport_);
    move();
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // Needs the popup's GdkWindow and its screen position, so it comes after the window is shown.
    place();
    gtk_widget_grab_focus(viewport_);
    return {};
}

void LinuxSurface::hide_overlay() {
    if (dmabuf_) {
        bool current = false;
        // An unrealized area has no context to make current, and making it current can itself
        // fail. The presenter is told which case holds, so it knows whether GL calls are possible
        // while it lets go of its frames.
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
    // Frames still waiting will not be drawn now, so each surface is handed back to the helper
    // over the control it came with. The frame leaves the queue before the send, so a failed send
    // cannot leave it there to be released twice.
    while (!queue_.empty()) {
        QueuedFrame frame = std::move(queue_.front());
        queue_.pop_front();
        (void)send_helper_command(frame.control, ReleaseSurface{frame.release});
    }
    shm_presentation_counters.queue_depth = 0;
    // The text is cleared as well as hidden, so an old subtitle does not show when the overlay
    // returns.
    gtk_label_set_text(GTK_LABEL(subtitle_label_), "");
    gtk_widget_hide(subtitle_label_);
}

// Puts the overlay's corner at the viewport's corner in the main window.
void LinuxSurface::move() {
    if (!built_ || toplevel_ == nullptr) return;
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(toplevel_));
    // The main window has no GdkWindow until it is realized, so there is no origin to work from
    // yet.
    if (top == nullptr) return;
    int ox = 0, oy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    // rect_ is relative to the main window while a popup is placed in root coordinates: an origin
    // of 100, 50 and a viewport at 20, 80 put the popup at 120, 130.
    gtk_window_move(GTK_WINDOW(window_), ox + rect_[0], oy + rect_[1]);
}

// Lifts the HUD and the subtitles above the desktop's panels when the viewport reaches below
// the monitor's work area.
void LinuxSurface::place() {
    if (!built_) return;
    GdkWindow* own = gtk_widget_get_window(window_);
    if (own == nullptr) return;
    int ox = 0, oy = 0;
    if (!gdk_window_get_origin(own, &ox, &oy)) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(own), own);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Compares the overlay's vertical span with the work area's. With the overlay at y 100 and
    // 1000 high, its bottom is at 1100; a work area from 0 to 1040 leaves 60 pixels of it below
    // the edge.
    const auto margins = overlay_bottom_margins(oy, rect_[3], area.y, area.height);
    gtk_widget_set_margin_bottom(hud_, margins.hud);
    gtk_widget_set_margin_bottom(subtitle_label_, margins.subtitle);
}

gboolean LinuxSurface::on_toplevel_configure(GtkWidget*, GdkEvent*, gpointer self) {
    // Keeps the popup over the viewport while the main window is dragged or resized. Returning
    // FALSE lets the other handlers of the event run.
    static_cast<LinuxSurface*>(self)->move();
    return FALSE;
}

void LinuxSurface::on_toplevel_destroy(GtkWidget*, gpointer self) {
    auto* s = static_cast<LinuxSurface*>(self);
    native_overlay_active = false;
    // The popup is a window of its own and is destroyed here explicitly. Clearing window_ and
    // built_ makes the hide and show handlers, move() and attach() stop early if they still run,
    // and the observer hears of it only after that.
    if (s->window_ != nullptr) gtk_widget_destroy(s->window_);
    s->window_ = nullptr;
    s->shm_area_ = nullptr;
    s->built_ = false;
    if (s->observer_) s->observer_->overlay_gone();
}

void LinuxSurface::toggle_fullscreen() {
    // The state is this class's own flag, not read back from the window. Fullscreen applies to the
    // main window, not to the popup.
    fullscreen_ = !fullscreen_;
    if (fullscreen_)
        gtk_window_fullscreen(toplevel_);
    else
        gtk_window_unfullscreen(toplevel_);
    util::log::info(kLogTarget, "[NativeVideo] fullscreen {}", fullscreen_ ? "on" : "off");
}

void LinuxSurface::cycle_display_mode() {
    // The next mode is worked out from display_mode_ before apply_display_mode overwrites it, and
    // the tooltip is set to match.
    const std::string mode = next_display_mode(display_mode_);
    gtk_widget_set_tooltip_text(display_button_, display_mode_tooltip(mode).c_str());
    apply_display_mode(mode);
    if (auto state = app_.states().get<NativeVideoState>()) {
        // The shared playback state gets the same mode, so its readers agree with the overlay. The
        // lock covers only this write; the GTK calls above run without it.
        std::lock_guard lock(state->state_lock);
        state->state.playback.display_mode = mode;
    }
}

std::shared_ptr<SurfacePlatform> make_linux_surface(shell_logic::AppHandle& app, GtkWidget* webview,
                                                    std::shared_ptr<OverlayObserver> observer) {
    // The widgets come later: build_overlay has to run before attach or a viewport update can
    // succeed.
    return std::make_shared<LinuxSurface>(app, webview, std::move(observer));
}

}  // namespace mirrowdale::native_video::platform
