// Loading a window test's driver. The module is looked for beside the executable (a build
// folder) by the name the start gives, never on the library path or in the working folder, so
// nothing but a module that sits in the program's own folder can be brought in this way; an
// installed program has none there.

#include "shell/shell_driver.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "shell_logic/app_paths.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell {

namespace {

constexpr const char* kDriverLogTarget = "mirrowdale_lib::shell";

std::expected<ShellDriverEntry, std::string> find_entry(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::unexpected(fmt::format("{} must name a file in the program's folder", kShellDriverSetting));
    const auto dir = shell_logic::executable_directory();
    if (!dir) return std::unexpected(std::string("cannot find the executable's folder"));
    const auto path = *dir / std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("no module {}", path.string()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(fmt::format("{} is writable by others", path.string()));
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("{}: {}", path.string(), why != nullptr ? why : "not loadable"));
    }
    void* entry = ::dlsym(module, kShellDriverEntry);
    if (entry == nullptr) return std::unexpected(fmt::format("{}: no {}", path.string(), kShellDriverEntry));
    return reinterpret_cast<ShellDriverEntry>(entry);
}

}  // namespace

std::unique_ptr<ShellDriver> load_shell_driver(const ShellDriverHost& host) {
    const char* name = std::getenv(kShellDriverSetting);
    if (name == nullptr) return nullptr;
    auto entry = find_entry(name);
    if (!entry) {
        std::cerr << "cannot load the shell driver: " << entry.error() << std::endl;
        return nullptr;
    }
    util::log::warn(kDriverLogTarget, "[Shell] driven by {}", name);
    return (*entry)(host);
}

}  // namespace mirrowdale::shell
