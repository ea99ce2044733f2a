// The operations of the shell and its plug-ins that the page calls by "plugin:{area}|{operation}"
// names, once the permission table admitted the call. They run on the GUI thread; dialogs answer
// when the user has chosen.

#include <unistd.h>

#include <filesystem>
#include <map>

#include "config/permissions.hpp"
#include "shell/gtk_shell_impl.hpp"
#include "shell_logic/autostart.hpp"
#include "shell_logic/window_state.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

using json = nlohmann::json;
using Responder = shell_logic::Responder;

// The answer travels as JSON text, because handle_ipc_message pastes it unparsed into its {ok,
// value} envelope. A null value becomes the text null, which is still a successful answer.
void resolve(const Responder& r, const json& value) { r({true, value.dump()}); }
// Dumping the error through json adds the quotes and escapes the envelope needs: an error holding
// a quote mark arrives as a valid JSON string instead of breaking the text around it.
void reject(const Responder& r, const std::string& error) { r({false, json(error).dump()}); }

// A window that is not realized has no GdkWindow yet. The empty state returned then makes each
// flag query built on it answer false.
GdkWindowState window_flags(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// GDK reports geometry in logical pixels while the page gets physical ones, so position and size
// are multiplied by the monitor's own scale: 1920x1080 at scale 2 becomes 3840x2160. A null
// monitor gives JSON null, so callers can pass on GDK's lookups unchecked.
json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) return nullptr;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return json{{"name", model != nullptr ? json(model) : json(nullptr)},
                {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
                {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
                {"scaleFactor", scale}};
}

json all_monitors(GtkWindow* w) {
    json list = json::array();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
}

// Looks under "direction" first and falls back to "value". The names are matched exactly, case
// included, so "north" or a value that is not a string gives nullopt, which the caller turns into
// a rejection.
std::optional<GdkWindowEdge> edge_from(const json& args) {
    static const std::map<std::string, GdkWindowEdge> kEdges = {
        {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"South", GDK_WINDOW_EDGE_SOUTH},          {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST}};
    auto value = args.contains("direction") ? args["direction"] : args.value("value", json());
    if (!value.is_string()) return std::nullopt;
    auto it = kEdges.find(value.get<std::string>());
    if (it == kEdges.end()) return std::nullopt;
    return it->second;
}

// Window operations that answer at once.
std::optional<json> window_operation(GtkShell& shell, const std::string& op, const json& args, std::string& error) {
    // The result has two kinds of nothing: returning nullptr yields an optional holding JSON null,
    // a success without a value, while nullopt means failure and goes with a text in error.
    GtkWindow* w = shell.main_window();
    // GTK sizes and positions are logical, those exchanged with the page physical. Values going
    // out are multiplied by this scale and points coming in are divided by it.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gint width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    const auto flags = window_flags(w);
    const auto& press = shell.last_press();

    if (op == "get_all_windows") return json::array({"main"});
    if (op == "scale_factor") return scale;
    // The inner and outer names share one answer, so the page sees no difference for the window
    // frame. A window at x 100 with scale 2 is reported at 200.
    if (op == "inner_position" || op == "outer_position") return json{{"x", x * scale}, {"y", y * scale}};
    if (op == "inner_size" || op == "outer_size") return json{{"width", width * scale}, {"height", height * scale}};
    if (op == "is_fullscreen") return (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (op == "is_minimized") return (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (op == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(w));
    if (op == "is_focused") return static_cast<bool>(gtk_window_is_active(w));
    if (op == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(w));
    // Maximizable follows resizable here, which agrees with internal_toggle_maximize below: it
    // leaves a window that cannot be resized alone.
    if (op == "is_resizable" || op == "is_maximizable") return static_cast<bool>(gtk_window_get_resizable(w));
    if (op == "is_minimizable") return true;
    if (op == "is_closable") return static_cast<bool>(gtk_window_get_deletable(w));
    if (op == "is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
    if (op == "is_enabled") return static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w)));
    if (op == "is_always_on_top") return (flags & GDK_WINDOW_STATE_ABOVE) != 0;
    // GTK returns null for a window without a title, and a std::string must not be built from
    // null.
    if (op == "title") return std::string(gtk_window_get_title(w) != nullptr ? gtk_window_get_title(w) : "");
    if (op == "theme") {
        gboolean dark = FALSE;
        // The answer reflects GTK's dark-preference setting, not the name or colours of the theme
        // in use.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    if (op == "current_monitor") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        return gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr);
    }
    if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (op == "available_monitors") return all_monitors(w);
    // The point comes in physical pixels and is brought back to logical ones by integer division
    // with the window's scale: x 3001 at scale 2 looks up 1500. A missing coordinate counts as 0.
    if (op == "monitor_from_point")
        return monitor_json(gdk_display_get_monitor_at_point(display, args.value("x", 0) / scale, args.value("y", 0) / scale));
    if (op == "cursor_position") {
        gint px = 0, py = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
        return json{{"x", px * scale}, {"y", py * scale}};
    }
    if (op == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(w)) gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
        return nullptr;
    }
    // This asks for a close just as the title bar's button does, so the close-request handler
    // decides whether the window hides to the tray. The page gets its answer without waiting for
    // that.
    if (op == "close") {
        gtk_window_close(w);
        return nullptr;
    }
    if (op == "minimize") {
        gtk_window_iconify(w);
        return nullptr;
    }
    if (op == "maximize") {
        gtk_window_maximize(w);
        return nullptr;
    }
    if (op == "unmaximize") {
        gtk_window_unmaximize(w);
        return nullptr;
    }
    // The window manager takes over the drag and needs the button, root position and time of the
    // press that began it, which is why the shell remembers the last press. Button 0 means none
    // was recorded; the call then succeeds without moving anything.
    if (op == "start_dragging") {
        if (press.button == 0) return nullptr;
        gtk_window_begin_move_drag(w, static_cast<gint>(press.button), press.root_x, press.root_y, press.time);
        return nullptr;
    }
    if (op == "start_resize_dragging") {
        // The direction is checked before the press, so a bad one is rejected even when there is
        // no press to drag from.
        auto edge = edge_from(args);
        if (!edge) {
            error = "invalid resize direction";
            return std::nullopt;
        }
        if (press.button != 0)
            gtk_window_begin_resize_drag(w, *edge, static_cast<gint>(press.button), press.root_x, press.root_y,
                                         press.time);
        return nullptr;
    }
    error = fmt::format("plugin:window|{} is not available in this shell", op);
    return std::nullopt;
}

// Message, ask and confirm dialogs answer the user's choice.
void message_dialog(GtkShell& shell, const std::string& op, const json& args, Responder responder) {
    const std::string text = args.value("message", std::string());
    const json options = args.value("options", json::object());
    // A title inside options wins over one at the top level. The is_object check is needed because
    // value() throws on anything that is not an object, and options may be sent as another type.
    const std::string title = options.is_object() ? options.value("title", args.value("title", std::string()))
                                                  : args.value("title", std::string());
    const bool question = op != "message";
    // The page's text is passed as an argument to "%s" and not as the format itself, so a percent
    // sign in it is shown literally.
    GtkWidget* dialog = gtk_message_dialog_new(shell.main_window(), GTK_DIALOG_MODAL,
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               op == "message" ? GTK_BUTTONS_OK
                                               : op == "ask"   ? GTK_BUTTONS_YES_NO
                                                               : GTK_BUTTONS_OK_CANCEL,
                                               "%s", text.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The dialog outlives this call, so the responder moves to the heap and belongs to the
    // response handler, whose unique_ptr frees it. Destroying the dialog there keeps a second
    // response from reaching the freed pointer.
    auto* cb = new Responder(std::move(responder));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                         // OK and Yes count as true. Anything else is false, including closing the
                         // dialog without pressing a button.
                         const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         resolve(*r, yes);
                     }),
                     cb);
    // The dialog is shown without a nested loop: this returns at once and the answer follows from
    // the main loop when the user responds.
    gtk_widget_show_all(dialog);
}

void dialog_operation(GtkShell& shell, const std::string& op, const json& args, Responder responder) {
    if (op == "message" || op == "ask" || op == "confirm") {
        message_dialog(shell, op, args, std::move(responder));
        return;
    }
    const json options = args.value("options", json::object());
    shell_logic::FileDialogOptions o;
    o.title = options.value("title", std::string());
    o.directory = options.value("directory", false);
    o.multiple = options.value("multiple", false);
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array())
        for (const auto& f : *filters) {
            std::vector<std::string> patterns;
            // Extensions come without a dot and become glob patterns, "png" turning into "*.png".
            // Entries that are not strings are skipped.
            for (const auto& ext : f.value("extensions", json::array()))
                if (ext.is_string()) patterns.push_back("*." + ext.get<std::string>());
            o.filters.emplace_back(f.value("name", std::string()), std::move(patterns));
        }
    if (op == "save") {
        reject(responder, "plugin:dialog|save is not available in this shell");
        return;
    }
    // Copied out because o is given away in the next call and the callback may run long after this
    // function has returned.
    const bool multiple = o.multiple;
    shell.pick_files(std::move(o), [responder, multiple](std::vector<std::string> paths) {
        // An empty list means nothing was chosen and answers null. With multiple set the page gets
        // an array even for a single file; otherwise it gets the one path as a plain string.
        if (paths.empty()) return resolve(responder, nullptr);
        if (multiple) return resolve(responder, paths);
        resolve(responder, paths.front());
    });
}

// Accepts encoded image bytes (PNG, JPEG, …) as an array of numbers under "image".
void write_image(GtkShell& shell, const json& args, const Responder& responder) {
    auto image = args.value("image", json());
    if (!image.is_array()) return reject(responder, "write_image expects the image's encoded bytes");
    std::vector<guchar> bytes;
    // Each element yields exactly one byte, so later bytes keep their position. Negative numbers
    // and other types become 0, and larger numbers keep their low eight bits: 300 becomes 44.
    for (const auto& b : image) bytes.push_back(static_cast<guchar>(b.is_number_unsigned() ? b.get<unsigned>() : 0));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing tells the loader that no more data will come, so a truncated image can fail here
    // even after a successful write. The && skips the close after a failed write, which keeps
    // error from being set twice.
    const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string message = error != nullptr ? error->message : "cannot decode the image";
        if (error != nullptr) g_error_free(error);
        g_object_unref(loader);
        return reject(responder, message);
    }
    // The loader owns this pixbuf and no reference is taken here, so the loader may be released
    // only after the clipboard has been given the image.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    gtk_clipboard_set_image(gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(shell.main_window())),
                                                          GDK_SELECTION_CLIPBOARD),
                            pixbuf);
    g_object_unref(loader);
    resolve(responder, nullptr);
}

std::filesystem::path own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the bare program name is used, which leaves finding it to the
    // search path of whoever starts it.
    return ec ? std::filesystem::path("mirrowdale") : p;
}

void autostart_operation(GtkShell& shell, const std::string& op, const Responder& responder) {
    const std::filesystem::path config_home = g_get_user_config_dir();
    const std::string name = shell.context().product_name;
    if (op == "is_enabled") return resolve(responder, shell_logic::autostart_enabled(config_home, name));
    // Every operation other than "is_enabled" and "enable" ends in disabling, so a new autostart
    // operation needs its own branch ahead of this line.
    auto r = op == "enable" ? shell_logic::enable_autostart(config_home, name, own_executable())
                            : shell_logic::disable_autostart(config_home, name);
    if (!r) return reject(responder, r.error());
    resolve(responder, nullptr);
}

json app_operation(GtkShell& shell, const std::string& op) {
    const auto& ctx = shell.context();
    if (op == "version") return ctx.version.value_or("2.0.4");
    if (op == "name") return ctx.product_name;
    if (op == "identifier") return ctx.identifier;
    // These functions report the WebKitGTK library loaded at run time, which can differ from the
    // headers the program was built with.
    if (op == "shell_version")
        return fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    if (op == "bundle_type") return nullptr;
    return nullptr;  // listeners live in the page's bridge
}

}  // namespace

std::expected<void, std::string> open_with_desktop(std::string_view target) {
    // The filter comes before anything is started, so each caller of this function is held to it,
    // whatever it checked itself.
    if (!config::opener_target_allowed(target))
        return std::unexpected(fmt::format("the link opener does not open {}", target));
    // An argument vector needs writable, null-terminated strings and a string_view promises
    // neither, hence the copy. No command shell is involved: the target reaches xdg-open as one
    // argument, with spaces or & left as they are.
    std::string url(target);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), url.data(), nullptr};
    GError* error = nullptr;
    // Success means only that xdg-open was started. The call does not wait for it, so a link it
    // later fails to open is not reported to the page.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "cannot start xdg-open";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(message);
    }
    return {};
}

void run_shell_operation(GtkShell& shell, const std::string& command, const nlohmann::json& args,
                         shell_logic::Responder responder) {
    // The command must have the form "plugin:area|operation", which handle_ipc_message checks
    // before calling. The 7 skips "plugin:": in "plugin:window|title" the bar is at 13, so the
    // area is the 6 characters "window" and the operation is "title".
    const auto bar = command.find('|');
    const std::string area = command.substr(7, bar - 7);
    const std::string op = command.substr(bar + 1);

    if (area == "window") {
        std::string error;
        auto value = window_operation(shell, op, args, error);
        return value ? resolve(responder, *value) : reject(responder, error);
    }
    // Dialogs take the responder over because they answer later; the other branches answer before
    // they return.
    if (area == "dialog") return dialog_operation(shell, op, args, std::move(responder));
    if (area == "clipboard-manager" && op == "write_image") return write_image(shell, args, responder);
    if (area == "autostart") return autostart_operation(shell, op, responder);
    if (area == "app") return resolve(responder, app_operation(shell, op));
    if (area == "event") {
        // A missing payload is emitted as null. Other event operations do nothing here and still
        // succeed.
        if (op == "emit" || op == "emit_to") shell.emit(args.value("event", std::string()), args.value("payload", json()));
        return resolve(responder, nullptr);
    }
    if (area == "window-state") {
        if (op == "filename") return resolve(responder, shell_logic::kWindowStateFile);
        // Both checks fall through to the shared null answer, so an operation matching neither
        // also resolves without doing anything.
        if (op == "save_window_state") shell.save_window_state();
        if (op == "restore_state") shell.restore_window_state();
        return resolve(responder, nullptr);
    }
    if (area == "webview") {
        if (op == "get_all_webviews") return resolve(responder, json::array({json{{"label", "main"}, {"windowLabel", "main"}}}));
        // The webview is reported at the window's origin, as a constant and not a measured value.
        if (op == "webview_position") return resolve(responder, json{{"x", 0}, {"y", 0}});
        if (op == "webview_size") {
            GtkAllocation a;
            // The allocation is in logical pixels, so it is scaled like the window's own size: 800
            // wide at scale 2 answers 1600.
            gtk_widget_get_allocation(GTK_WIDGET(shell.webview()), &a);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell.webview()));
            return resolve(responder, json{{"width", a.width * scale}, {"height", a.height * scale}});
        }
        return resolve(responder, nullptr);
    }
    if (area == "opener" && op == "open_url") {
        // "url" is preferred and "path" used only when it is absent; either one passes through the
        // same opener filter.
        auto r = open_with_desktop(args.contains("url") ? args.value("url", std::string()) : args.value("path", std::string()));
        return r ? resolve(responder, nullptr) : reject(responder, r.error());
    }
    if (area == "resources") return resolve(responder, nullptr);
    // Whatever matched no branch is rejected by its full name, so the page's promise settles
    // instead of waiting forever.
    reject(responder, fmt::format("{} is not available in this shell", command));
}

}  // namespace mirrowdale::shell
