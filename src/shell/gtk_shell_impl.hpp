#pragma once
// Inside the GTK shell: one GtkApplication with the window `main` and its webview. Every GTK and
// WebKit object here is touched on the GUI thread only; other threads go through post_to_gui.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"
#include "shell_logic/asset_scope.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::shell {

class Tray;
class ShellDriver;

// The last left-button press on the webview, which a move or resize drag starts from.
struct PointerPress {
    guint button = 0;
    gint root_x = 0;
    gint root_y = 0;
    guint32 time = 0;
};

class GtkShell final : public shell_logic::DesktopShell {
public:
    GtkShell(const config::AppContext& context, shell_logic::ShellOptions options);
    ~GtkShell() override;

    // DesktopShell
    int run(shell_logic::SetupHook setup, shell_logic::PrepareHook prepare) override;

    // AppHandle
    const config::AppContext& context() const override { return context_; }
    shell_logic::StateRegistry& states() override { return states_; }
    shell_logic::CommandTable& commands() override { return commands_; }
    util::Runtime& runtime() override;
    shell_logic::AssetScope& asset_scope() override { return *asset_scope_; }
    bool is_gui_thread() const override { return std::this_thread::get_id() == gui_thread_; }
    bool post_to_gui(std::function<void()> work) override;
    void show_main_window() override;
    void restore_main_window() override;
    void emit_json_text(std::string_view event, std::string payload) override;
    void exit(int code) override;
    void set_hardware_acceleration_on_demand() override;
    void set_server_port(std::uint16_t port) override { port_ = port; }
    std::expected<void, std::string> build_tray(std::uint16_t port) override;
    std::expected<void, std::string> open_external(std::string_view url) override;
    void pick_files(shell_logic::FileDialogOptions options,
                    std::function<void(std::vector<std::string>)> done) override;
    std::expected<void, std::string> copy_image_to_clipboard(std::vector<std::uint8_t> rgba, int width,
                                                             int height) override;
    void set_second_instance_handler(shell_logic::SecondInstanceHandler handler) override;
    void set_quit_handler(std::function<void(shell_logic::AppHandle&)> handler) override;

    // Inside the shell (GUI thread).
    GtkWindow* main_window() const { return main_window_; }
    WebKitWebView* webview() const { return webview_; }
    const PointerPress& last_press() const { return last_press_; }
    std::uint16_t server_port() const { return port_; }
    // The window-event handler: a close request hides `main` to the tray unless the quit flag is set.
    gboolean handle_close_request(GtkWindow* window);
    void save_window_state();
    void restore_window_state();
    std::string window_state_path() const;
    // Runs the quit handler (or exits the loop) for the tray's "Quit" and exit requests.
    void request_quit();
    bool page_is_local() const;
    void handle_ipc_message(JSCValue* message, WebKitScriptMessageReply* reply);

private:
    void on_first_start();
    void on_second_instance(GApplicationCommandLine* cmdline);
    void create_main_window();
    void create_webview();
    void load_page();
    void install_bridge_script();
    void run_plugin_operation(std::string command, nlohmann::json args, shell_logic::Responder responder);

    static gint on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
    static void on_registered(GApplication* app, GParamSpec* pspec, gpointer self);
    // Runs the prepare hook on a thread of its own, once.
    void start_preparing();

    const config::AppContext& context_;
    shell_logic::ShellOptions options_;
    shell_logic::StateRegistry states_;
    shell_logic::CommandTable commands_;
    // Either given by the process entry (the state may already use them) or the shell's own.
    std::shared_ptr<shell_logic::AssetScope> asset_scope_;
    std::mutex runtime_mutex_;
    std::shared_ptr<util::Runtime> runtime_;
    std::thread::id gui_thread_;
    std::atomic<bool> loop_alive_{true};

    GtkApplication* app_ = nullptr;
    GtkWindow* main_window_ = nullptr;
    WebKitWebView* webview_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<Tray> tray_;
    PointerPress last_press_;
    int last_width_ = 0, last_height_ = 0, last_x_ = -1, last_y_ = -1;
    bool started_ = false;
    bool hidden_ = false;
    std::optional<int> exit_code_;
    shell_logic::SetupHook setup_;
    shell_logic::PrepareHook prepare_;
    std::thread preparing_;
    bool prepared_ = false;
    shell_logic::SecondInstanceHandler second_instance_;
    std::function<void(shell_logic::AppHandle&)> quit_handler_;
    std::string ipc_secret_;
    std::uint16_t port_ = 8790;
    // Only in the window tests: the driver the start named.
    std::unique_ptr<ShellDriver> driver_;

    friend struct ShellCallbacks;
};

// Serving of the two schemes (schemes.cpp).
void register_schemes(GtkShell& shell, WebKitWebContext* context);
// The page bridge (bridge_script.cpp).
std::string bridge_script(const std::string& secret, std::uint16_t port);
// The fixed scripts run when `main` hides to the tray and comes back.
extern const char* const kHideToTrayScript;
extern const char* const kRestoreScript;
// Operations of the shell and its plug-ins called from the page (plugin_ops.cpp), after the
// permission table admitted them. Runs on the GUI thread.
void run_shell_operation(GtkShell& shell, const std::string& command, const nlohmann::json& args,
                         shell_logic::Responder responder);
// Hands a link to the desktop's opener after the opener's filter admitted it.
std::expected<void, std::string> open_with_desktop(std::string_view target);

}  // namespace mirrowdale::shell
