// The GTK shell: the application, its window and webview. The parts of this file, in order:
//
//   helpers           the page's secret, posting work to the GUI thread, WebKit feature switches
//   ShellCallbacks    the C callbacks of GTK and WebKit signals, each handing over to the shell
//   life              construction, the runtime, `run`, registration, the first and second start
//   window            the webview, the main window, the page and what it is allowed to load
//   window state      showing, restoring, closing, and the saved size and place
//   page events       events sent to the page, exit and quit, hardware acceleration on demand
//   desktop           tray, external links, file dialogs, the clipboard, the hooks the app installs
//   module entry      `make_gtk_shell` and the loadable module's C entry point

#include "shell/gtk_shell.hpp"

#include <glib-unix.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "native_video/platform/linux_surface.hpp"
#include "shell/gtk_shell_impl.hpp"
#include "shell/shell_driver.hpp"
#include "shell/tray.hpp"
#include "shell_logic/app_paths.hpp"
#include "shell_logic/environment.hpp"
#include "shell_logic/gui_call.hpp"
#include "shell_logic/run_command.hpp"
#include "shell_logic/window_state.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell {

namespace {

constexpr const char* kLogTarget = "mirrowdale_lib";
constexpr const char* kShellTarget = "mirrowdale_lib::shell";

std::string random_secret() {
    gchar* a = g_uuid_string_random();
    gchar* b = g_uuid_string_random();
    std::string s = std::string(a) + b;
    g_free(a);
    g_free(b);
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Sets one of WebKit's named features; a name this WebKit does not know is left alone.
void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

// The C callbacks of GTK and WebKit signals, each handing over to the shell.
struct ShellCallbacks {
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
        return static_cast<GtkShell*>(self)->handle_close_request(GTK_WINDOW(widget));
    }
    // The window's own events, as the page's title bar listens for them.
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const int scale = gtk_widget_get_scale_factor(widget);
        if (event->width != shell->last_width_ || event->height != shell->last_height_) {
            shell->last_width_ = event->width;
            shell->last_height_ = event->height;
            shell->emit("window-resized", {{"width", event->width * scale}, {"height", event->height * scale}});
        }
        if (event->x != shell->last_x_ || event->y != shell->last_y_) {
            shell->last_x_ = event->x;
            shell->last_y_ = event->y;
            shell->emit("window-moved", {{"x", event->x * scale}, {"y", event->y * scale}});
        }
        return FALSE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShell*>(self)->emit("window-focus", nullptr);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShell*>(self)->emit("window-blur", nullptr);
        return FALSE;
    }
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        if (event->button == 1 && event->type == GDK_BUTTON_PRESS)
            shell->last_press_ = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                  event->time};
        return FALSE;
    }
    static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
        static_cast<GtkShell*>(self)->handle_ipc_message(value, reply);
        return TRUE;
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        (void)self;
        return decide_navigation(decision, type);
    }
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        util::log::error(kShellTarget, "[Shell] the web process ended (reason {}); reloading the page",
                         static_cast<int>(reason));
        webkit_web_view_reload(view);
    }
    static gboolean on_unix_signal(gpointer self) {
        util::log::info(kLogTarget, "[Shell] exit requested by the desktop");
        static_cast<GtkShell*>(self)->request_quit();
        return G_SOURCE_CONTINUE;
    }

    // Our own pages navigate freely within the app origin, and frames may hold an empty
    // document. Every other navigation and every new window is refused here; one the user asked
    // for (a click) is handed to the desktop's opener when the opener's filter admits it.
    static gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri != nullptr ? uri : "";
        const bool ours = target == config::kAppOrigin || target.starts_with(std::string(config::kAppOrigin) + "/");
        const bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
        if (navigation && (ours || target == "about:blank" || target == "about:srcdoc")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_is_user_gesture(action) && config::opener_target_allowed(target)) {
            if (auto r = open_with_desktop(target); !r)
                util::log::warn(kShellTarget, "[Shell] cannot open {}: {}", target, r.error());
        } else {
            util::log::warn(kShellTarget, "[Shell] refused navigation to {}", target);
        }
        return TRUE;
    }
};

GtkShell::GtkShell(const config::AppContext& context, shell_logic::ShellOptions options)
    : context_(context),
      options_(std::move(options)),
      asset_scope_(options_.asset_scope ? options_.asset_scope : std::make_shared<shell_logic::AssetScope>()),
      runtime_(options_.runtime),
      ipc_secret_(random_secret()),
      port_(shell_logic::server_port(shell_logic::ProcessEnvironment())) {
    driver_ = load_shell_driver({*this, kHideToTrayScript, kRestoreScript});
    // The shell is built while the main thread is still the only one, and the web process that
    // reads this starts later, so the environment may still change here.
    shell_logic::ProcessEnvironment env;
    if (auto r = shell_logic::apply_webview_paint_environment(env, shell_logic::gpu_device_present); !r)
        std::cerr << r.error() << std::endl;
    commands_.set_executor_source([this] { return runtime().executor(); });
}

GtkShell::~GtkShell() {
    tray_.reset();
    if (runtime_) runtime_->stop();
    if (app_ != nullptr) g_object_unref(app_);
}

util::Runtime& GtkShell::runtime() {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) {
        runtime_ = std::make_shared<util::Runtime>();
        runtime_->start();
    }
    return *runtime_;
}

int GtkShell::run(shell_logic::SetupHook setup, shell_logic::PrepareHook prepare) {
    gui_thread_ = std::this_thread::get_id();
    setup_ = std::move(setup);
    prepare_ = std::move(prepare);
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (options_.single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
    app_ = gtk_application_new(context_.identifier.c_str(), flags);
    g_signal_connect(app_, "notify::is-registered", G_CALLBACK(on_registered), this);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    g_unix_signal_add(SIGTERM, ShellCallbacks::on_unix_signal, this);
    g_unix_signal_add(SIGINT, ShellCallbacks::on_unix_signal, this);

    std::vector<char*> argv;
    for (auto& a : options_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
    if (preparing_.joinable()) preparing_.join();
    loop_alive_ = false;
    return exit_code_.value_or(status);
}

// Registration on the session bus has decided whether this process is the one instance; GTK's
// own start (the display and its GL set-up) follows. The one instance opens its display here
// first: GTK's start would otherwise end the process through exit() when there is none, running
// the destructors of a state that may be prepared already, under its threads. Without a display
// the process ends at once, as its every end does; with one, the state and server are prepared
// now, beside GTK's start.
void GtkShell::on_registered(GApplication* app, GParamSpec*, gpointer self) {
    if (!g_application_get_is_registered(app) || g_application_get_is_remote(app)) return;
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* wayland = g_getenv("WAYLAND_DISPLAY");
        const char* x11 = g_getenv("DISPLAY");
        const char* name = wayland != nullptr ? wayland : x11 != nullptr ? x11 : "";
        util::log::error(kLogTarget, "[Shell] cannot open display: {}", name);
        std::cerr << "cannot open display: " << name << std::endl;
        util::log::flush();
        std::_Exit(1);
    }
    static_cast<GtkShell*>(self)->start_preparing();
}

void GtkShell::start_preparing() {
    if (!prepare_ || preparing_.joinable() || prepared_) return;
    prepared_ = true;
    try {
        preparing_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "start-prepare");
            prepare_(*this);
        });
    } catch (const std::system_error&) {
        prepare_(*this);
    }
}

gint GtkShell::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (g_application_command_line_get_is_remote(cmdline))
        shell->on_second_instance(cmdline);
    else
        shell->on_first_start();
    return shell->exit_code_.value_or(0);
}

void GtkShell::on_first_start() {
    if (started_) return;
    started_ = true;
    g_application_hold(G_APPLICATION(app_));
    // Only the one instance gets here, so it may bind its port: the state and the server are
    // built on a thread of their own (started at registration) while this thread builds the
    // window and starts the page's load. The page's first requests (its document comes through
    // our scheme, on this thread) are answered once the setup hook has returned, as before; its
    // web process starts meanwhile.
    start_preparing();
    create_webview();
    create_main_window();
    // The native player's overlay and GL areas float over this window's webview.
    states_.manage(native_video::platform::make_linux_surface(*this, GTK_WIDGET(webview_),
                                                              driver_ ? driver_->overlay_observer() : nullptr));
    restore_window_state();
    install_bridge_script();
    load_page();
    if (preparing_.joinable()) preparing_.join();
    auto result = setup_ ? setup_(*this) : std::expected<void, std::string>{};
    if (!result) {
        std::cerr << "Failed to setup app: " << result.error() << std::endl;
        exit_code_ = 101;
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    if (driver_) driver_->app_ready();
}

void GtkShell::on_second_instance(GApplicationCommandLine* cmdline) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    util::log::info(kLogTarget, "[Shell] a second start handed over {} argument(s)", args.size());
    if (second_instance_) {
        // The handler may probe a media file with ffprobe; the GUI thread never waits for that.
        boost::asio::post(util::blocking_pool(), [this, args = std::move(args), dir = std::string(cwd != nullptr ? cwd : "")]() mutable {
            second_instance_(*this, std::move(args), std::move(dir));
        });
        return;
    }
    auto quit = states_.get<shell_logic::QuitFlag>();
    if (quit && quit->value.load()) return;
    restore_main_window();
}

void GtkShell::create_webview() {
    // What the page keeps (its filters, the servers it paired with, the active one, the tile
    // size) belongs to the library it shows: the web view's storage and caches live in that
    // library's data folder, never in the account's shared WebKit folders, so a library never
    // starts with what another one left there.
    std::error_code ec;
    const auto storage =
        std::filesystem::absolute(shell_logic::webview_storage_directory(shell_logic::data_directory(
                                      shell_logic::ProcessEnvironment(), shell_logic::account_home_directory())),
                                  ec);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (storage / "data").c_str(), "base-cache-directory",
                                        (storage / "cache").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_schemes(*this, web_context_);
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "mirrowdale", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::mirrowdale", G_CALLBACK(ShellCallbacks::on_ipc),
                     this);
    // The viewer starts the clip the user opened, with its sound: WebKit's own default lets only
    // silent media start without a click it trusts, which would leave a clip reached by the
    // keyboard or by auto-advance paused at its first frame.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content_, "website-policies", policies, nullptr));
    g_object_unref(policies);
    WebKitSettings* settings = webkit_web_view_get_settings(webview_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("MIRROWDALE_DEVTOOLS") != nullptr);
    // The page's small async entry asks for the gallery's first page while the interface's main
    // script still loads; WebKit would hold async scripts until the first paint or the load.
    set_feature(settings, "ShouldDeferAsynchronousScriptsUntilAfterDocumentLoadOrFirstPaint", false);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webview_, &clear);
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(webview_, "create", G_CALLBACK(ShellCallbacks::on_create), this);
    g_signal_connect(webview_, "button-press-event", G_CALLBACK(ShellCallbacks::on_button_press), this);
    g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(ShellCallbacks::on_web_process_terminated),
                     this);
    if (driver_) driver_->webview_created(webview_, content_);
}

void GtkShell::create_main_window() {
    const config::WindowSpec* spec = context_.window("main");
    config::WindowSpec fallback;
    if (spec == nullptr) spec = &fallback;
    main_window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(main_window_, spec->title.c_str());
    gtk_window_set_default_size(main_window_, spec->width, spec->height);
    GdkGeometry hints{};
    hints.min_width = spec->min_width;
    hints.min_height = spec->min_height;
    gtk_window_set_geometry_hints(main_window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(main_window_, spec->centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_decorated(main_window_, spec->decorations);
    gtk_window_set_resizable(main_window_, spec->resizable);
    gtk_window_set_deletable(main_window_, spec->closable);
    if (spec->transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(main_window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(main_window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(main_window_), TRUE);
    }
    if (context_.default_window_icon != nullptr && context_.default_window_icon->size() == 32 * 32 * 4) {
        GBytes* bytes = g_bytes_new_static(context_.default_window_icon->data(), context_.default_window_icon->size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        gtk_window_set_icon(main_window_, icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }
    g_signal_connect(main_window_, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), this);
    g_signal_connect(main_window_, "configure-event", G_CALLBACK(ShellCallbacks::on_configure), this);
    g_signal_connect(main_window_, "focus-in-event", G_CALLBACK(ShellCallbacks::on_focus_in), this);
    g_signal_connect(main_window_, "focus-out-event", G_CALLBACK(ShellCallbacks::on_focus_out), this);
    gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(webview_));
}

void GtkShell::install_bridge_script() {
    const gchar* allow[] = {"mirrowdale://*/*", nullptr};
    auto source = bridge_script(ipc_secret_, port_);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
}

void GtkShell::load_page() {
    const config::WindowSpec* spec = context_.window("main");
    std::string page = spec != nullptr ? spec->url : "index.html";
    // A folder's index page is opened at the folder's own address: the interface routes by the
    // address, and its first screen, the gallery, is the one at "/".
    if (page == "index.html" || page.ends_with("/index.html")) page.resize(page.size() - std::string_view("index.html").size());
    webkit_web_view_load_uri(webview_, fmt::format("{}/{}", config::kAppOrigin, page).c_str());
}

bool GtkShell::page_is_local() const {
    if (webview_ == nullptr) return false;
    const gchar* uri = webkit_web_view_get_uri(webview_);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(config::kAppOrigin) + "/");
}

bool GtkShell::post_to_gui(std::function<void()> work) {
    if (!loop_alive_.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), drop_posted);
    return true;
}

void GtkShell::show_main_window() {
    auto show = [this] {
        if (main_window_ == nullptr) return;
        gtk_widget_show_all(GTK_WIDGET(main_window_));
        gtk_window_present(main_window_);
        hidden_ = false;
    };
    if (is_gui_thread())
        show();
    else
        post_to_gui(show);
}

void GtkShell::restore_main_window() {
    // Every step is carried out even when the window was neither hidden nor minimised; the
    // size nudge makes some window systems repaint a window that was unmapped while hidden.
    auto restore = [this] {
        if (main_window_ == nullptr) return;
        gtk_widget_show_all(GTK_WIDGET(main_window_));
        gtk_window_deiconify(main_window_);
        gint w = 0, h = 0;
        gtk_window_get_size(main_window_, &w, &h);
        if (w > 0 && h > 0) {
            gtk_window_resize(main_window_, w + 1, h);
            gtk_window_resize(main_window_, w, h);
        }
        webkit_web_view_evaluate_javascript(webview_, kRestoreScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        gtk_window_present(main_window_);
        hidden_ = false;
    };
    if (is_gui_thread())
        restore();
    else
        post_to_gui(restore);
}

gboolean GtkShell::handle_close_request(GtkWindow* window) {
    auto quit = states_.get<shell_logic::QuitFlag>();
    if (quit && quit->value.load()) {
        util::log::info(kLogTarget, "Quit requested, closing window...");
        return FALSE;
    }
    util::log::info(kLogTarget, "Window close requested, hiding to tray...");
    if (webview_ != nullptr)
        webkit_web_view_evaluate_javascript(webview_, kHideToTrayScript, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    if (gtk_widget_get_visible(GTK_WIDGET(window))) save_window_state();
    gtk_widget_hide(GTK_WIDGET(window));
    hidden_ = true;
    return TRUE;
}

std::string GtkShell::window_state_path() const {
    return (std::filesystem::path(g_get_user_config_dir()) / context_.identifier / shell_logic::kWindowStateFile)
        .string();
}

void GtkShell::save_window_state() {
    if (main_window_ == nullptr) return;
    shell_logic::WindowStates states;
    if (auto loaded = shell_logic::load_window_states(window_state_path())) states = *loaded;
    shell_logic::WindowState s;
    gint w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(main_window_, &w, &h);
    gtk_window_get_position(main_window_, &x, &y);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main_window_));
    const auto flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    s.width = static_cast<std::uint32_t>(std::max(w, 0));
    s.height = static_cast<std::uint32_t>(std::max(h, 0));
    s.x = x;
    s.y = y;
    auto previous = states.find("main");
    const bool maximized = gtk_window_is_maximized(main_window_);
    s.prev_x = maximized && previous != states.end() ? previous->second.prev_x : x;
    s.prev_y = maximized && previous != states.end() ? previous->second.prev_y : y;
    s.maximized = maximized;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(main_window_));
    s.decorated = gtk_window_get_decorated(main_window_);
    s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    states["main"] = s;
    // A folder that cannot be written must not keep the window from hiding.
    (void)shell_logic::save_window_states(window_state_path(), states);
}

void GtkShell::restore_window_state() {
    auto loaded = shell_logic::load_window_states(window_state_path());
    if (!loaded) return;
    auto it = loaded->find("main");
    if (it == loaded->end()) return;
    const auto& s = it->second;
    const config::WindowSpec* spec = context_.window("main");
    const int min_w = spec != nullptr ? spec->min_width : 1, min_h = spec != nullptr ? spec->min_height : 1;
    if (s.width > 0 && s.height > 0)
        gtk_window_set_default_size(main_window_, std::max<int>(s.width, min_w), std::max<int>(s.height, min_h));
    gtk_window_set_position(main_window_, GTK_WIN_POS_NONE);
    gtk_window_move(main_window_, s.prev_x, s.prev_y);
    if (s.maximized) gtk_window_maximize(main_window_);
    if (s.fullscreen) gtk_window_fullscreen(main_window_);
}

void GtkShell::emit_json_text(std::string_view event, std::string payload) {
    std::string script = fmt::format("window.__MIRROWDALE_SHELL__&&window.__MIRROWDALE_SHELL__.__dispatch({},{});",
                                     util::to_compact(nlohmann::json(std::string(event))), payload);
    auto send = [this, script = std::move(script)] {
        if (webview_ != nullptr && page_is_local())
            webkit_web_view_evaluate_javascript(webview_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    };
    if (is_gui_thread())
        send();
    else
        post_to_gui(std::move(send));
}

void GtkShell::exit(int code) {
    auto quit = [this, code] {
        exit_code_ = code;
        g_application_quit(G_APPLICATION(app_));
    };
    if (is_gui_thread())
        quit();
    else
        post_to_gui(quit);
}

void GtkShell::request_quit() {
    if (quit_handler_) {
        // The shutdown work runs on the runtime, so the GUI loop keeps running meanwhile.
        boost::asio::post(runtime().executor(), [this] { quit_handler_(*this); });
        return;
    }
    if (auto flag = states_.get<shell_logic::QuitFlag>()) flag->value = true;
    exit(0);
}

void GtkShell::set_hardware_acceleration_on_demand() {
    auto apply = [this] {
        if (webview_ == nullptr) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        WebKitSettings* settings = webkit_web_view_get_settings(webview_);
        if (settings == nullptr) return;
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
        G_GNUC_END_IGNORE_DEPRECATIONS
        util::log::info(kLogTarget, "[WebView] Hardware acceleration policy set to OnDemand");
    };
    if (is_gui_thread())
        apply();
    else
        post_to_gui(apply);
}

std::expected<void, std::string> GtkShell::build_tray(std::uint16_t port) {
    // Asking the desktop's module daemon to load its status-notifier watcher gives the tray icon
    // a host to appear in. The call may hang on a broken bus, so it runs off the GUI thread with
    // a limit and the tray is built without waiting for it; its outcome does not matter.
    boost::asio::post(util::blocking_pool(), [] {
        auto r = shell_logic::run_command({"dbus-send", "--session", "--dest=org.kde.kded6", "--type=method_call",
                                           "--print-reply", "--reply-timeout=2000", "/kded", "org.kde.kded6.loadModule",
                                           "string:statusnotifierwatcher"},
                                          std::chrono::seconds(3));
        if (!r) util::log::debug(kShellTarget, "[Tray] {}", r.error());
    });
    auto build = [this, port]() -> std::expected<void, std::string> {
        TRY(tray, Tray::build(*this, port));
        tray_ = std::move(tray);
        return {};
    };
    auto result = shell_logic::call_on_gui(*this, build);
    if (!result) return std::unexpected(result.error());
    return *result;
}

std::expected<void, std::string> GtkShell::open_external(std::string_view url) {
    if (!config::opener_target_allowed(url))
        return std::unexpected(fmt::format("the link opener does not open {}", url));
    return open_with_desktop(url);
}

void GtkShell::pick_files(shell_logic::FileDialogOptions options, std::function<void(std::vector<std::string>)> done) {
    if (driver_ && driver_->pick_files(options, done)) return;
    auto show = [this, options = std::move(options), done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.empty() ? nullptr : options.title.c_str(), main_window_,
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
        for (const auto& [name, patterns] : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<std::function<void(std::vector<std::string>)>> cb(
                                 static_cast<std::function<void(std::vector<std::string>)>*>(data));
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* f = files; f != nullptr; f = f->next) {
                                     paths.emplace_back(static_cast<char*>(f->data));
                                     g_free(f->data);
                                 }
                                 g_slist_free(files);
                             }
                             g_object_unref(d);
                             (*cb)(std::move(paths));
                         }),
                         callback);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    if (is_gui_thread())
        show();
    else
        post_to_gui(std::move(show));
}

std::expected<void, std::string> GtkShell::copy_image_to_clipboard(std::vector<std::uint8_t> rgba, int width,
                                                                   int height) {
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return std::unexpected(std::string("the image's size does not match its pixels"));
    auto copy = [rgba = std::move(rgba), width, height] {
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    };
    auto r = shell_logic::call_on_gui(*this, std::move(copy));
    if (!r) return std::unexpected(r.error());
    return {};
}

void GtkShell::set_second_instance_handler(shell_logic::SecondInstanceHandler handler) {
    second_instance_ = std::move(handler);
}

void GtkShell::set_quit_handler(std::function<void(shell_logic::AppHandle&)> handler) {
    quit_handler_ = std::move(handler);
}

std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> make_gtk_shell(
    const config::AppContext& context, shell_logic::ShellOptions options) {
    return std::make_unique<GtkShell>(context, std::move(options));
}

}  // namespace mirrowdale::shell

// The entry the executable looks up in this module (shell_logic::kShellModuleEntry).
extern "C" __attribute__((visibility("default")))
std::expected<std::unique_ptr<mirrowdale::shell_logic::DesktopShell>, std::string>
mirrowdale_make_desktop_shell(const mirrowdale::config::AppContext& context,
                              mirrowdale::shell_logic::ShellOptions options) {
    return mirrowdale::shell::make_gtk_shell(context, std::move(options));
}
