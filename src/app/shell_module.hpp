#pragma once
// The desktop shell (GTK, WebKitGTK and everything they load) lives in a module beside the
// executable, so a start pays for those libraries only once its server is on the way rather than
// before `main`. Looked for as "mirrowdale-shell.so" in the executable's folder (a build folder),
// then in "../lib/mirrowdale/" from there (an installed layout).

#include <expected>
#include <memory>
#include <string>

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale::app {

inline constexpr const char* kShellModuleName = "mirrowdale-shell.so";

// Loads the module (once) and builds the shell with it: a `shell_logic::ShellFactory`. A module
// that is missing or cannot be loaded fails with the loader's reason.
std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> load_desktop_shell(
    const config::AppContext& context, shell_logic::ShellOptions options);

// Loads the module and the libraries it brings, once, without building the shell; a failure is
// kept for `load_desktop_shell` to report.
void preload_desktop_shell();

}  // namespace mirrowdale::app
