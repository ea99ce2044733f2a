/*
 * Works out where the application's files live from environment variables, the user's account
 * record and the path of the running program. home_directory feeds both data_directory and
 * log_file_path, and those two apply the same test to the portable setting, so they agree on when
 * it counts. The account home and the executable's folder come in as arguments, which keeps the
 * lookups apart from the rules built on them. Paths are only computed here; no folder is created.
 */
#include "shell_logic/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace mirrowdale::shell_logic {

namespace {

constexpr const char* kIdentifier = "com.mirrowdale.app";

// The error_code overload keeps an unreadable folder from throwing; such an entry counts as
// absent.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> account_home_directory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    // pw_dir points into `buffer`, so the path has to copy it before the function returns.
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_directory(const Environment& env,
                                                    const std::optional<std::filesystem::path>& account_home) {
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return account_home;
}

std::filesystem::path data_directory(const Environment& env, const std::optional<std::filesystem::path>& account_home) {
    if (auto portable = env.get("MIRROWDALE_PORTABLE_DATA"); portable && is_valid_utf8(*portable))
        return std::filesystem::path(*portable);
    auto home = home_directory(env, account_home);
    return (home ? *home : std::filesystem::path(".")) / ".mirrowdale";
}

std::filesystem::path webview_storage_directory(const std::filesystem::path& data_dir) { return data_dir / "webview"; }

std::optional<std::filesystem::path> log_file_path(const Environment& env,
                                                   const std::optional<std::filesystem::path>& account_home) {
    // A portable library keeps everything it writes in its own folder, its log included: nothing
    // of it is left under the home of whichever machine it was carried to.
    if (auto portable = env.get("MIRROWDALE_PORTABLE_DATA"); portable && is_valid_utf8(*portable))
        return data_directory(env, account_home) / "logs" / "Mirrowdale.log";
    std::filesystem::path base;
    // A relative or empty XDG_DATA_HOME is passed over and the home directory decides.
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = home_directory(env, account_home)) {
        base = *home / ".local/share";
    } else {
        return std::nullopt;
    }
    return base / kIdentifier / "logs" / "Mirrowdale.log";
}

std::optional<std::filesystem::path> executable_directory() {
    std::error_code ec;
    // The link does not depend on argv[0] or the working directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> frontend_directory(const std::optional<std::filesystem::path>& executable_dir) {
    if (!executable_dir) return std::nullopt;
    // For /opt/m/bin this tries /opt/m/bin/frontend/dist, then /opt/m/frontend/dist.
    for (const auto& base : {*executable_dir, executable_dir->parent_path()}) {
        auto dist = base / "frontend" / "dist";
        if (entry_exists(dist)) return dist;
    }
    return std::nullopt;
}

}  // namespace mirrowdale::shell_logic
