#pragma once
// A driver scripts the real window for the shell's own window tests: it may add scripts and
// message handlers to the web view, answer the file picker and watch the native player's
// overlay. Drivers are modules of the test build; the shipped shell has none and only loads one
// that a start names explicitly (see load_shell_driver).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "native_video/platform/linux_surface.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale::shell {

// What the shell hands a driver it loads: the application and the shell's own fixed scripts.
struct ShellDriverHost {
    shell_logic::AppHandle& app;
    const char* hide_to_tray_script;
    const char* restore_script;
};

// The hooks run on the GUI thread, but for `pick_files`, which runs where the shell is asked.
class ShellDriver {
public:
    virtual ~ShellDriver() = default;
    // The main web view is built and its page not yet loaded.
    virtual void webview_created(WebKitWebView* view, WebKitUserContentManager* content) = 0;
    // Answers the file picker in place of its dialog by calling `done` (at once or later); false
    // leaves the choice to the dialog.
    virtual bool pick_files(const shell_logic::FileDialogOptions& options,
                            std::function<void(std::vector<std::string>)>& done) = 0;
    // Watches the native player's overlay; none leaves it unwatched.
    virtual std::shared_ptr<native_video::platform::OverlayObserver> overlay_observer() = 0;
    // The setup hook has built the application's states; nothing the page asks has been
    // answered yet.
    virtual void app_ready() = 0;
};

// The entry a driver module answers (C linkage, so it is found by name).
using ShellDriverEntry = std::unique_ptr<ShellDriver> (*)(const ShellDriverHost& host);
inline constexpr const char* kShellDriverEntry = "mirrowdale_make_shell_driver";
// The setting that names a driver module: a bare file name, looked up in the executable's own
// folder only.
inline constexpr const char* kShellDriverSetting = "MIRROWDALE_SHELL_DRIVER";

// The driver the start names, if any. A setting that is not a bare file name, a module that is
// missing, writable by others or without the entry is refused, said on standard error, and the
// shell runs without a driver.
std::unique_ptr<ShellDriver> load_shell_driver(const ShellDriverHost& host);

}  // namespace mirrowdale::shell
