#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1.

#include <expected>
#include <memory>
#include <string>

#include "config/app_context.hpp"
#include "shell_logic/app_handle.hpp"

namespace mirrowdale::shell {

std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> make_gtk_shell(
    const config::AppContext& context, shell_logic::ShellOptions options);

}  // namespace mirrowdale::shell
