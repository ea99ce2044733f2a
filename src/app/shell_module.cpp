#include "app/shell_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "shell_logic/app_paths.hpp"

namespace mirrowdale::app {

namespace {

std::expected<shell_logic::ShellModuleEntry, std::string> load_entry() {
    const auto dir = shell_logic::executable_directory();
    if (!dir) return std::unexpected(std::string("cannot find the executable's folder"));
    const std::vector<std::filesystem::path> candidates{*dir / kShellModuleName,
                                                        *dir / ".." / "lib" / "mirrowdale" / kShellModuleName};
    std::string reasons;
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        // The module itself is linked to bind at once, so one that does not fit this executable
        // fails here and not at some later call; the hundred desktop libraries it brings bind
        // lazily (binding all of WebKit's at once cost the window about a tenth of a second).
        // Never unloaded: the shell lives until the process ends.
        void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            reasons += fmt::format("; {}: {}", path.string(), why != nullptr ? why : "not loadable");
            continue;
        }
        if (void* entry = ::dlsym(module, shell_logic::kShellModuleEntry); entry != nullptr)
            return reinterpret_cast<shell_logic::ShellModuleEntry>(entry);
        reasons += fmt::format("; {}: no {}", path.string(), shell_logic::kShellModuleEntry);
    }
    if (reasons.empty()) return std::unexpected(fmt::format("no {} beside {}", kShellModuleName, dir->string()));
    return std::unexpected(fmt::format("cannot load the desktop shell{}", reasons));
}

const std::expected<shell_logic::ShellModuleEntry, std::string>& shell_entry() {
    static const auto entry = load_entry();
    return entry;
}

}  // namespace

void preload_desktop_shell() { (void)shell_entry(); }

std::expected<std::unique_ptr<shell_logic::DesktopShell>, std::string> load_desktop_shell(
    const config::AppContext& context, shell_logic::ShellOptions options) {
    const auto& entry = shell_entry();
    if (!entry) return std::unexpected(entry.error());
    return (*entry)(context, std::move(options));
}

}  // namespace mirrowdale::app
