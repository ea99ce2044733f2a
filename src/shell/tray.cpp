/*
 * Puts the program's icon and menu in the desktop's panel over D-Bus, with a GTK status icon as
 * the fallback. `Tray::build` makes the menu, then either exports the item or shows the fallback
 * at once. After an export, a watch on the panel's watcher name drives everything: its appearance
 * leads to a registration, whose outcome hides or shows the status icon, and its loss shows the
 * icon again. Callbacks hold bare pointers to the `Impl` or its menu context, so the `Impl` must
 * keep its address and stop its pending work before it goes.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "shell/gtk_shell_impl.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

constexpr const char* kTrayLogTarget = "mirrowdale_lib::shell::tray";
// Object path of the item. The registration passes just a bus name, so panels look for the item at
// this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
// Serves both as the bus name that is watched and as the interface the registration is called on.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Width and height in pixels. The window icon must have exactly this size, or `Tray::build`
// refuses it.
constexpr int kIconSize = 32;

// The item as panels read it. ItemIsMenu is false: a panel then sends a left click as Activate
// and opens the menu on a right click.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// libdbusmenu's entry points that export the menu, resolved by name at run time.
struct MenuExportApi {
    // Creates the object that publishes the menu under the given path. Library objects are kept as
    // void pointers, so no libdbusmenu headers are needed to build.
    void* (*server_new)(const char* object) = nullptr;
    // Sets the menu tree that a server publishes.
    void (*server_set_root)(void* server, void* root) = nullptr;
    // Makes an exportable tree from a GTK menu; the caller owns the result.
    void* (*parse_menu)(GtkWidget* menu) = nullptr;
};

// Looks up one function and casts it to the type of `out`; false means the library does not have
// it. The declared pointer type must match the real signature, as nothing checks it.
template <class F>
bool resolve(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

std::optional<MenuExportApi> load_menu_export() {
    // The libraries stay loaded once opened: GLib keeps the types they register.
    void* glib_part = dlopen("libdbusmenu-glib.so.4", RTLD_NOW | RTLD_GLOBAL);
    // The GTK part builds on the GLib part, so it is tried only once that one is loaded.
    void* gtk_part = glib_part != nullptr ? dlopen("libdbusmenu-gtk3.so.4", RTLD_NOW | RTLD_GLOBAL) : nullptr;
    if (gtk_part == nullptr) return std::nullopt;
    MenuExportApi api;
    // All three functions are needed; if one is missing the export counts as unavailable.
    if (resolve(glib_part, "dbusmenu_server_new", api.server_new) &&
        resolve(glib_part, "dbusmenu_server_set_root", api.server_set_root) &&
        resolve(gtk_part, "dbusmenu_gtk_parse_menu_structure", api.parse_menu))
        return api;
    return std::nullopt;
}

// The icon as status-notifier pixmaps want it: 32-bit ARGB words in network byte order.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> argb(rgba.size());
    // Moves alpha to the front of each pixel: the bytes 10 20 30 255 become 255 10 20 30. Working
    // byte by byte gives network order on any machine.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

GVariant* pixmaps(const std::vector<std::uint8_t>& argb) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // Copies the pixels, so the variant does not depend on the vector's lifetime.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The at sign inserts the ready-made byte array as it is. The list holds a single image.
    g_variant_builder_add(&builder, "(ii@ay)", kIconSize, kIconSize, bytes);
    return g_variant_builder_end(&builder);
}

// What the menu callbacks need. The `Impl` owns it, and the menu items hold its plain address.
struct MenuContext {
    GtkShell* shell;
    std::uint16_t port;
};

void on_open(GtkMenuItem*, gpointer data) { static_cast<MenuContext*>(data)->shell->restore_main_window(); }

void on_browser(GtkMenuItem*, gpointer data) {
    auto* ctx = static_cast<MenuContext*>(data);
    // Always the loopback address, also when the server listens on every address.
    std::string url = fmt::format("http://127.0.0.1:{}", ctx->port);
    // The arguments go to the program directly, without a shell in between. xdg-open picks the
    // user's browser.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), url.data(), nullptr};
    // Does not wait for the browser. Without the flag that leaves reaping to the caller, GLib
    // cleans up the child itself.
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

void on_quit(GtkMenuItem*, gpointer data) { static_cast<MenuContext*>(data)->shell->request_quit(); }

}  // namespace

struct Tray::Impl {
    GtkShell* shell = nullptr;
    GtkWidget* menu = nullptr;
    // Must live as long as the menu, whose items point to it; the destructor body releases the
    // menu before this member is destroyed.
    std::unique_ptr<MenuContext> context;
    // RGBA pixels for the status icon, copied from the window icon because the status icon may be
    // made much later.
    std::vector<std::uint8_t> rgba;
    // The same picture in the byte order of IconPixmap, converted once and reused for each
    // property read.
    std::vector<std::uint8_t> argb;
    std::string bus_name;

    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint name_id = 0;
    guint watch_id = 0;
    void* menu_server = nullptr;
    void* menu_root = nullptr;
    // Covers the registration calls in flight, so the destructor can call them off.
    GCancellable* cancellable = g_cancellable_new();

    // Stays null until the fallback is first needed, then is kept and merely shown or hidden.
    GtkStatusIcon* status_icon = nullptr;

    // Cancelling comes first, so that an unfinished registration ends as cancelled and
    // on_registered leaves this object alone. The watch, the name and the object go next, and the
    // bus reference is dropped only after the object has been unregistered through it. Zero or
    // null marks what was never set up, so a half-finished export can be torn down too.
    ~Impl() {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (watch_id != 0) g_bus_unwatch_name(watch_id);
        if (name_id != 0) g_bus_unown_name(name_id);
        if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (menu_server != nullptr) g_object_unref(menu_server);
        if (menu_root != nullptr) g_object_unref(menu_root);
        if (bus != nullptr) g_object_unref(bus);
        if (status_icon != nullptr) g_object_unref(status_icon);
        if (menu != nullptr) g_object_unref(menu);
    }

    void show_status_icon(bool shown);
    void register_with_watcher();
    bool export_item(const MenuExportApi& api);
};

namespace {

// The stand-in status icon: a left click brings the window back, a right click opens the menu.
void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    static_cast<Tray::Impl*>(data)->shell->restore_main_window();
}

void on_status_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    // GTK 3 marks status icons and this way of opening a menu as deprecated; the macros silence
    // the warnings for these calls.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(impl->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    // A left click is the item's activation; every other click, and scrolling, does nothing. A
    // panel opens the menu itself from the Menu property, so ContextMenu has nothing to do either.
    if (g_strcmp0(method, "Activate") == 0) impl->shell->restore_main_window();
    // Every call gets an answer, including ignored ones, so the panel does not wait for a timeout.
    // Null stands for an empty reply, which fits because none of the methods has an output
    // argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Answers each property named in kItemXml. The variants are returned floating and GDBus takes them
// over; the types must match the XML.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer data) {
    auto* impl = static_cast<Tray::Impl*>(data);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("mirrowdale");
    if (name == "Title") return g_variant_new_string("Mirrowdale");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmaps(impl->argb);
    if (name == "ToolTip") {
        // An empty array has no element to take its type from, so the type is named explicitly.
        GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        return g_variant_new("(s@a(iiay)ss)", "", empty, "Mirrowdale", "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // D-Bus has no empty object path, so "/" is given when there is no menu server.
    if (name == "Menu") return g_variant_new_object_path(impl->menu_server != nullptr ? kMenuPath : "/");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The setter slot is null because the XML declares all properties as readable only.
const GDBusInterfaceVTable kItemVTable = {on_item_method, on_item_property, nullptr, {}};

// Decides between panel and fallback once the watcher has answered. `data` may already be dangling
// if the call was cancelled, so it is used only after that case has been ruled out.
void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        // The tray is gone once cancelled, so the item is only touched while it lives.
        auto* impl = static_cast<Tray::Impl*>(data);
        // Has no effect if the fallback was never created; otherwise it prevents two icons at
        // once.
        impl->show_status_icon(false);
        util::log::info(kTrayLogTarget, "[Tray] tray icon ready in the desktop's panel");
        return;
    }
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) {
        util::log::warn(kTrayLogTarget, "[Tray] the panel refused the tray icon ({}); showing a status icon instead",
                        error->message);
        static_cast<Tray::Impl*>(data)->show_status_icon(true);
    }
    g_error_free(error);
}

// Runs for a watcher that is already there when the watch starts and for one that comes later, so
// a restarted panel gets the item registered again.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Tray::Impl*>(data)->register_with_watcher();
}

// GLib also calls this when the watch starts and nobody owns the name, so a desktop without such a
// panel gets the status icon without a separate check.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Tray::Impl*>(data)->show_status_icon(true);
}

}  // namespace

void Tray::Impl::show_status_icon(bool shown) {
    // Hiding an icon that does not exist must not create one.
    if (status_icon == nullptr && !shown) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon == nullptr) {
        // Copies the pixels into the GBytes, which the pixbuf then keeps alive. A row is 32 * 4 =
        // 128 bytes, with no padding.
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
        status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
        gtk_status_icon_set_tooltip_text(status_icon, "Mirrowdale");
        gtk_status_icon_set_title(status_icon, "Mirrowdale");
        g_signal_connect(status_icon, "activate", G_CALLBACK(on_status_icon_activate), this);
        g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_status_icon_popup), this);
        util::log::info(kTrayLogTarget, "[Tray] no status-notifier panel; showing a status icon");
    }
    // Reached for a new icon and an existing one alike, so repeated calls with the same value are
    // harmless.
    gtk_status_icon_set_visible(status_icon, shown ? TRUE : FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::Impl::register_with_watcher() {
    // Asks the watcher to list the item under our bus name. The call does not block; on_registered
    // gets the result, or an error after 5000 milliseconds without a reply.
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable,
                           on_registered, this);
}

// Publishes the item and starts the watch; false makes `Tray::build` show the fallback. The order
// matters: object and menu are on the bus before the name is requested, and the watch that
// triggers registration comes last, so a panel told of the item finds it complete. What was set up
// before a failure is released by the destructor.
bool Tray::Impl::export_item(const MenuExportApi& api) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        util::log::warn(kTrayLogTarget, "[Tray] no session bus ({})", error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
        return false;
    }
    node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    object_id =
        g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &kItemVTable, this, nullptr, &error);
    if (object_id == 0) {
        util::log::warn(kTrayLogTarget, "[Tray] the tray icon could not be put on the bus ({})", error->message);
        g_error_free(error);
        return false;
    }
    menu_server = api.server_new(kMenuPath);
    menu_root = api.parse_menu(menu);
    // Without both parts nothing is attached, yet the item is still exported and its clicks work.
    if (menu_server != nullptr && menu_root != nullptr) api.server_set_root(menu_server, menu_root);
    // Panels find items by a name of this form, unique to the process.
    bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    name_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
    watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                              on_watcher_vanished, this, nullptr);
    return true;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is a complete type, because the owning pointer needs its
// destructor.
Tray::~Tray() = default;

// Returns an error only for an unsuitable icon image; a missing library or bus leads to the status
// icon instead. The shell must outlive the tray, which keeps its address.
std::expected<std::unique_ptr<Tray>, std::string> Tray::build(GtkShell& shell, std::uint16_t port) {
    const auto* icon = shell.context().default_window_icon;
    // 32 * 32 pixels of 4 bytes make 4096 bytes. The pixbuf and the pixmap both rely on this size
    // without checking it again.
    if (icon == nullptr || icon->size() != static_cast<std::size_t>(kIconSize * kIconSize * 4))
        return std::unexpected(std::string("no tray icon image"));

    auto impl = std::make_unique<Impl>();
    impl->shell = &shell;
    impl->rgba = *icon;
    impl->argb = argb_from_rgba(*icon);
    impl->context = std::make_unique<MenuContext>(MenuContext{&shell, port});
    impl->menu = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes the `Impl` the owner, matching the
    // unref in its destructor. No window holds this menu.
    g_object_ref_sink(impl->menu);
    struct Item {
        const char* label;
        GCallback action;
    };
    // The entries in menu order; a null label makes a separator, which has no action to connect.
    for (const Item& item : {Item{"Open Mirrowdale", G_CALLBACK(on_open)}, Item{"Open in Browser", G_CALLBACK(on_browser)},
                             Item{nullptr, nullptr}, Item{"Quit", G_CALLBACK(on_quit)}}) {
        GtkWidget* widget = item.label != nullptr ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
        if (item.action != nullptr) g_signal_connect(widget, "activate", item.action, impl->context.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    }
    // Done before the export, which parses the finished menu, and before a status icon can open
    // it.
    gtk_widget_show_all(impl->menu);

    auto api = load_menu_export();
    if (!api) {
        util::log::warn(kTrayLogTarget,
                        "[Tray] no libdbusmenu (libdbusmenu-glib4, libdbusmenu-gtk3-4); "
                        "the desktop's panel cannot show the tray icon, a status icon stands in");
        impl->show_status_icon(true);
    } else if (!impl->export_item(*api)) {
        impl->show_status_icon(true);
    }
    // Moving the pointer leaves the `Impl` at the same address, so the callbacks registered above
    // stay valid.
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace mirrowdale::shell
