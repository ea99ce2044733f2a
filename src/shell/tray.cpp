#include "shell/tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "shell/gtk_shell_impl.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

constexpr const char* kTrayLogTarget = "mirrowdale_lib::shell::tray";

// The indicator library's entry points that the tray uses, resolved by name at run time.
struct IndicatorApi {
    void* library = nullptr;
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_secondary_activate_target)(void* indicator, GtkWidget* item) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

template <class F>
bool resolve(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

std::optional<IndicatorApi> load_indicator_library() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) continue;
        IndicatorApi api;
        api.library = lib;
        bool ok = resolve(lib, "app_indicator_new", api.create) && resolve(lib, "app_indicator_set_status", api.set_status) &&
                  resolve(lib, "app_indicator_set_menu", api.set_menu);
        resolve(lib, "app_indicator_set_secondary_activate_target", api.set_secondary_activate_target);
        resolve(lib, "app_indicator_set_title", api.set_title);
        if (ok) {
            util::log::info(kTrayLogTarget, "[Tray] using {}", name);
            return api;
        }
        dlclose(lib);
    }
    return std::nullopt;
}

// The icon as a PNG file in a private folder, since indicators take icons by name and folder.
std::expected<std::filesystem::path, std::string> write_icon(const std::vector<std::uint8_t>& rgba) {
    const char* runtime = g_get_user_runtime_dir();
    auto dir = std::filesystem::path(runtime != nullptr ? runtime : g_get_tmp_dir()) /
               fmt::format("mirrowdale-tray-{}", ::getpid());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    GError* error = nullptr;
    auto file = dir / "mirrowdale-tray.png";
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    if (!saved) {
        std::string message = error != nullptr ? error->message : "cannot write the tray icon";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(message);
    }
    return dir;
}

struct MenuContext {
    GtkShell* shell;
    std::uint16_t port;
};

void on_open(GtkMenuItem*, gpointer data) { static_cast<MenuContext*>(data)->shell->restore_main_window(); }

void on_browser(GtkMenuItem*, gpointer data) {
    auto* ctx = static_cast<MenuContext*>(data);
    // Always the loopback address, also when the server listens on every address.
    std::string url = fmt::format("http://127.0.0.1:{}", ctx->port);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), url.data(), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

void on_quit(GtkMenuItem*, gpointer data) { static_cast<MenuContext*>(data)->shell->request_quit(); }

}  // namespace

struct Tray::Impl {
    IndicatorApi api;
    void* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::unique_ptr<MenuContext> context;
    std::filesystem::path icon_dir;

    ~Impl() {
        if (indicator != nullptr) g_object_unref(indicator);
        if (menu != nullptr) g_object_unref(menu);
        std::error_code ec;
        if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
        // The library stays loaded: GTK may still hold types it registered.
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(GtkShell& shell, std::uint16_t port) {
    auto api = load_indicator_library();
    if (!api) {
        util::log::warn(kTrayLogTarget,
                        "[Tray] no indicator library (libayatana-appindicator3, libappindicator3); "
                        "running without a tray icon");
        return nullptr;
    }
    if (shell.context().default_window_icon == nullptr) return std::unexpected(std::string("no tray icon image"));
    auto icon_dir = write_icon(*shell.context().default_window_icon);
    if (!icon_dir) return std::unexpected(icon_dir.error());

    auto impl = std::make_unique<Impl>();
    impl->api = *api;
    impl->icon_dir = *icon_dir;
    impl->context = std::make_unique<MenuContext>(MenuContext{&shell, port});
    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    struct Item {
        const char* label;
        GCallback action;
    };
    GtkWidget* open_item = nullptr;
    for (const Item& item : {Item{"Open Mirrowdale", G_CALLBACK(on_open)}, Item{"Open in Browser", G_CALLBACK(on_browser)},
                             Item{nullptr, nullptr}, Item{"Quit", G_CALLBACK(on_quit)}}) {
        GtkWidget* widget = item.label != nullptr ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
        if (item.action != nullptr) g_signal_connect(widget, "activate", item.action, impl->context.get());
        if (open_item == nullptr) open_item = widget;
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    }
    gtk_widget_show_all(impl->menu);

    // The icon is named by its absolute path: the indicator library's fallback to a status icon
    // reads past the end of the theme's search path when an icon folder is set.
    const auto icon_file = impl->icon_dir / "mirrowdale-tray.png";
    impl->indicator = api->create("mirrowdale", icon_file.c_str(), kCategoryApplicationStatus);
    if (impl->indicator == nullptr) return std::unexpected(std::string("the tray indicator could not be created"));
    if (api->set_title != nullptr) api->set_title(impl->indicator, "Mirrowdale");
    api->set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Indicators hand no left clicks to the program; the secondary activation (a middle click)
    // opens the window instead.
    if (api->set_secondary_activate_target != nullptr) api->set_secondary_activate_target(impl->indicator, open_item);
    api->set_status(impl->indicator, kStatusActive);
    util::log::info(kTrayLogTarget, "[Tray] tray icon ready");
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace mirrowdale::shell
