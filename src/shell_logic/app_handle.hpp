#pragma once
// The application handle: what the desktop shell offers the rest of the program — the setup
// hook, IPC commands and background tasks. The GTK shell implements it in the executable; the
// core library and its tests see only this interface. Unless a method says otherwise it may be
// called from any thread: work that belongs to the GUI thread is posted there.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_logic/dispatcher.hpp"
#include "shell_logic/state_registry.hpp"
#include "util/json.hpp"

namespace mirrowdale::config {
struct AppContext;
}
namespace mirrowdale::util {
class Runtime;
}

namespace mirrowdale::shell_logic {

class AssetScope;

// Set once a graceful shutdown has done its stop work; the window-close and second-instance
// handlers read it.
struct QuitFlag {
    std::atomic<bool> value{false};
};

struct FileDialogOptions {
    std::string title;
    bool directory = false;
    bool multiple = false;
    // Name and patterns ("*.mp4") of each filter.
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// A second start's command line (program path at index 0) and working directory. Called on a
// thread of the blocking pool, never on the GUI thread, so it may wait for a child process.
using SecondInstanceHandler = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const config::AppContext& context() const = 0;
    virtual StateRegistry& states() = 0;
    virtual CommandTable& commands() = 0;
    // The shell's multi-threaded async runtime, created and started on first use.
    virtual util::Runtime& runtime() = 0;
    // The folders the webview's asset protocol may read.
    virtual AssetScope& asset_scope() = 0;

    virtual bool is_gui_thread() const = 0;
    // Runs `work` on the GUI thread soon; returns false when the loop has ended.
    virtual bool post_to_gui(std::function<void()> work) = 0;

    // The window `main`.
    virtual void show_main_window() = 0;
    virtual void restore_main_window() = 0;
    // Sends an event to every webview of the application; `payload` is JSON text, so records
    // keep their declared member order.
    virtual void emit_json_text(std::string_view event, std::string payload) = 0;
    // The same for a value the program assembles key by key.
    void emit(std::string_view event, const nlohmann::json& payload) { emit_json_text(event, util::to_compact(payload)); }
    // Asks the event loop to exit with `code`.
    virtual void exit(int code) = 0;
    // The HTTP server's port as the setup hook decided it; the page finds it at document start
    // as `window.__MIRROWDALE_PORT__`. Defaults to MIRROWDALE_PORT, else 8790.
    virtual void set_server_port(std::uint16_t port) = 0;
    // The webview renders with hardware acceleration only when the page asks for it.
    virtual void set_hardware_acceleration_on_demand() = 0;
    // Builds the tray: "Open Mirrowdale", "Open in Browser" (http://127.0.0.1:{port}), "Quit".
    // Without a tray library on the machine there is no tray; that is logged and not an error.
    virtual std::expected<void, std::string> build_tray(std::uint16_t port) = 0;
    // Hands a link to the desktop's opener (mailto:, tel:, http:// and https:// only).
    virtual std::expected<void, std::string> open_external(std::string_view url) = 0;
    // The native file picker; `done` gets the chosen paths (empty when cancelled) on the GUI thread.
    virtual void pick_files(FileDialogOptions options, std::function<void(std::vector<std::string>)> done) = 0;
    virtual std::expected<void, std::string> copy_image_to_clipboard(std::vector<std::uint8_t> rgba, int width,
                                                                     int height) = 0;

    // Slots filled by later code. The quit handler runs for the tray's "Quit" and for exit
    // requests of the desktop (a signal); without one the loop simply exits with code 0.
    virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;
    virtual void set_quit_handler(std::function<void(AppHandle&)> handler) = 0;
};

// What the process entry asks of a desktop shell: run the loop, call `setup` once it is ready,
// and answer the loop's exit code.
using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
// The part of the start that needs no window (the application state, the server). The shell
// runs it once it knows this process is the only instance, on a thread of its own while the GUI
// thread builds the main window, and calls `setup` only after it has returned. It must not wait
// for the GUI thread.
using PrepareHook = std::function<void(AppHandle&)>;

class DesktopShell : public AppHandle {
public:
    virtual int run(SetupHook setup, PrepareHook prepare) = 0;
};

struct ShellOptions {
    bool single_instance = true;
    std::vector<std::string> args;  // program path first
    // The async runtime and the asset scope the state was prepared with before the shell was
    // built, which the shell then uses as its own; empty, the shell makes its own.
    std::shared_ptr<util::Runtime> runtime;
    std::shared_ptr<AssetScope> asset_scope;
};

using ShellFactory =
    std::function<std::expected<std::unique_ptr<DesktopShell>, std::string>(const config::AppContext&, ShellOptions)>;

// The desktop shell is a module of its own, loaded by the executable once its server is on the
// way; the module answers this entry (C linkage, so it is found by name).
using ShellModuleEntry = std::expected<std::unique_ptr<DesktopShell>, std::string> (*)(const config::AppContext&,
                                                                                       ShellOptions);
inline constexpr const char* kShellModuleEntry = "mirrowdale_make_desktop_shell";

}  // namespace mirrowdale::shell_logic
