#pragma once
// The native player's GTK side: a borderless popup over the main window's webview holding the
// GL areas that draw the helper's frames, the HUD and the subtitle label. Everything here runs on
// the GUI thread.

#include <gtk/gtk.h>

#include <memory>

#include "native_video/surface_platform.hpp"

namespace mirrowdale::native_video::platform {

// `webview` is the main window's webview widget; the overlay is built over its toplevel.
std::shared_ptr<SurfacePlatform> make_linux_surface(shell_logic::AppHandle& app, GtkWidget* webview);

}  // namespace mirrowdale::native_video::platform
