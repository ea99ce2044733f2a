#pragma once
// The native player's GTK side: a borderless popup over the main window's webview holding the
// GL areas that draw the helper's frames, the HUD and the subtitle label. Everything here runs on
// the GUI thread.

#include <gtk/gtk.h>

#include <memory>

#include "native_video/surface_platform.hpp"

namespace mirrowdale::native_video::platform {

// The overlay's windows and the HUD's widgets, as an observer may read them. Valid from
// `overlay_built` until `overlay_gone`.
struct OverlayWidgets {
    GtkWindow* toplevel = nullptr;  // the main window the overlay floats over
    GtkWidget* window = nullptr;    // the overlay's own popup
    GtkWidget* viewport = nullptr;  // the video's corner inside it
    GtkWidget *speed = nullptr, *speed_badge = nullptr, *mute = nullptr, *volume = nullptr;
    GtkWidget *audio = nullptr, *subtitle = nullptr, *subtitle_delay = nullptr;
    GtkWidget *interpolation = nullptr, *diagnostics = nullptr, *status = nullptr, *whisper = nullptr;
};

// Told what the overlay shows, on the GUI thread. The shell passes one in when something outside
// the product (a scripted run of the window) watches the player; otherwise there is none.
class OverlayObserver {
public:
    virtual ~OverlayObserver() = default;
    virtual void overlay_built(const OverlayWidgets& widgets) = 0;
    // The HUD's widgets took the helper's state (tracks, engines, playback).
    virtual void controls_changed() = 0;
    virtual void overlay_gone() = 0;
};

// `webview` is the main window's webview widget; the overlay is built over its toplevel.
std::shared_ptr<SurfacePlatform> make_linux_surface(shell_logic::AppHandle& app, GtkWidget* webview,
                                                    std::shared_ptr<OverlayObserver> observer = nullptr);

}  // namespace mirrowdale::native_video::platform
