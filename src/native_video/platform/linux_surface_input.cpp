// The native overlay's input: the pointer and keys on the video and the HUD's auto-hide (see the
// map in linux_surface.cpp).

#include "native_video/platform/linux_surface_parts.hpp"

#include <chrono>

#include "native_video/hud_controls.hpp"
#include "util/log.hpp"

namespace mirrowdale::native_video::platform {

// Turns pointer, touch and key input on the overlay into HUD effects and hides the HUD when input
// stops. The handlers pass raw input and cells_ to the shared HUD functions, then hand the
// returned effect to apply(). Pointer motion, finished swipes and keys not left to a focused HUD
// control also call activity(), which restarts the idle clock and shows a hidden HUD. A repeating
// timer compares that clock with the present. The widgets must exist before the connect functions
// run, since signals and timer are attached to them.
void LinuxSurface::activity() {
    last_activity_ = std::chrono::steady_clock::now();
    if (hud_ != nullptr && !gtk_widget_get_visible(hud_)) gtk_widget_show(hud_);
}

void LinuxSurface::connect_video_area(GtkWidget* area) {
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(area, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* b, gpointer d) {
                         auto* self = static_cast<LinuxSurface*>(d);
                         if (b->button != 1) return gboolean(FALSE);
                         // GTK reports a double click as two plain presses and then
                         // GDK_2BUTTON_PRESS, so the press action has already run twice when
                         // fullscreen toggles.
                         if (b->type == GDK_2BUTTON_PRESS)
                             self->toggle_fullscreen();
                         else if (b->type == GDK_BUTTON_PRESS)
                             self->apply(video_area_press(b->x, gtk_widget_get_allocated_width(w), self->cells_));
                         return gboolean(TRUE);
                     }),
                     this);
    GtkGesture* swipe = gtk_gesture_drag_new(area);
    gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(swipe), TRUE);
    // A GTK 3 widget does not own its gestures; storing the reference on the area keeps the swipe
    // alive exactly as long as the area.
    g_object_set_data_full(G_OBJECT(area), "native-swipe", swipe, g_object_unref);
    g_signal_connect(swipe, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, gdouble dx, gdouble dy, gpointer d) {
                         auto* self = static_cast<LinuxSurface*>(d);
                         self->activity();
                         self->apply(video_area_swipe(dx, dy, self->cells_));
                     }),
                     this);
}

gboolean LinuxSurface::overlay_key(GtkWidget*, GdkEventKey* k) {
    // A HUD control with the focus keeps its own keys.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
    // Returning before activity() leaves the idle clock alone; the tick passes HUD focus to
    // hud_should_hide() separately.
    if (focus != nullptr && focus != viewport_ && gtk_widget_is_ancestor(focus, hud_)) return FALSE;
    activity();
    const char* name = gdk_keyval_name(k->keyval);
    // gdk_keyval_name() gives null for an unknown key value, which must not reach a string
    // parameter.
    auto e = hud_key(name ? name : "", (k->state & GDK_SHIFT_MASK) != 0, (k->state & GDK_CONTROL_MASK) != 0, cells_);
    if (!e.handled) return FALSE;
    util::log::info(kLogTarget, "[NativeVideo] HUD key {}", name);
    apply(e);
    return TRUE;
}

void LinuxSurface::connect_viewport_input() {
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
                         // FALSE lets the main window handle its keys as usual while no overlay
                         // shows.
                         if (!self->built_ || !self->visible_) return gboolean(FALSE);
                         return self->overlay_key(w, k);
                     }),
                     this);
    gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    // A default time_point is the clock's epoch, so without this the first tick could see a huge
    // idle time.
    last_activity_ = std::chrono::steady_clock::now();
    // GTK sets hud_ to null when the widget is destroyed, which is how the tick learns to stop.
    g_object_add_weak_pointer(G_OBJECT(hud_), reinterpret_cast<gpointer*>(&hud_));
    g_timeout_add(500, on_autohide_tick, this);
}

gboolean LinuxSurface::on_autohide_tick(gpointer d) {
    auto* self = static_cast<LinuxSurface*>(d);
    if (self->hud_ == nullptr) return G_SOURCE_REMOVE;
    GtkWidget* focus = self->window_ ? gtk_window_get_focus(GTK_WINDOW(self->window_)) : nullptr;
    const bool focus_in_hud = focus != nullptr && gtk_widget_is_ancestor(focus, self->hud_);
    // Seconds as a fraction: activity at 10.0 and a tick at 12.5 give 2.5.
    const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->last_activity_).count();
    // The visibility test also limits the log to one line per hide.
    if (gtk_widget_get_visible(self->hud_) && hud_should_hide(idle, self->cells_.seek_dragging, focus_in_hud)) {
        gtk_widget_hide(self->hud_);
        util::log::info(kLogTarget, "[NativeVideo] HUD hidden after inactivity");
    }
    // The timer runs on while the HUD is hidden, because activity() shows it again without
    // starting a new one.
    return G_SOURCE_CONTINUE;
}

}  // namespace mirrowdale::native_video::platform
