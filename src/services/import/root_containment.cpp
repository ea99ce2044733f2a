#include "services/import/root_containment.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "db/watch_directories.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {
namespace {

// File systems the kernel makes up on the fly: walking them reads other processes' roots, device
// nodes and the kernel's state, never anyone's pictures.
struct PseudoFs {
    long magic;
    std::string_view name;
};
constexpr std::array<PseudoFs, 14> kPseudoFileSystems{{
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {static_cast<long>(BPF_FS_MAGIC), "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {static_cast<long>(EFIVARFS_MAGIC), "efivarfs"},
    {static_cast<long>(SELINUX_MAGIC), "selinuxfs"},
    {0x62656570 /* CONFIGFS_MAGIC */, "configfs"},
    {0x42494e4d /* BINFMTFS_MAGIC */, "binfmt_misc"},
}};

// System folders: the folder itself and everything below it. `/run/media` is where desktops
// mount removable drives, so it stays allowed.
constexpr std::array<std::string_view, 14> kSystemFolders{
    "/etc",  "/proc", "/sys",   "/dev",   "/boot",   "/usr", "/bin",
    "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/run", "/var/lib",
};
constexpr std::array<std::string_view, 1> kAllowedBelowSystem{"/run/media"};

bool at_or_below(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

}  // namespace

std::optional<std::string> canonical_root(const std::string& root) { return resolved(root); }

bool resolves_inside(const std::string& path, const std::string& canonical) {
    auto target = resolved(path);
    if (!target) return false;
    if (canonical == "/") return *target != "/";
    return target->size() > canonical.size() && target->starts_with(canonical) && (*target)[canonical.size()] == '/';
}

util::ApiResult<std::optional<std::string>> directory_root_path(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    TRY_DB(root, db::find_watch_directory(connection.get(), "path", directory_id,
                                          [](db::Statement& s) -> std::optional<std::string> {
                                              if (s.column_is_null(0)) return std::nullopt;
                                              return s.column_string(0);
                                          }));
    if (!root) return std::nullopt;
    return std::move(*root);
}

util::ApiResult<std::vector<std::string>> paths_inside_directory(const db::Library& library, std::int64_t directory_id,
                                                                 const std::vector<std::string>& paths) {
    // A root that cannot be read lets no path through.
    TRY(root, directory_root_path(library, directory_id));
    auto canonical = root ? canonical_root(*root) : std::nullopt;
    // With the root away nothing below it resolves, and nothing can be read either.
    if (!canonical) return paths;
    std::vector<std::string> kept;
    for (const auto& path : paths)
        if (!resolved(path) || resolves_inside(path, *canonical)) kept.push_back(path);
    return kept;
}

std::optional<std::string> refused_watch_root(const std::string& path) {
    auto real = resolved(path).value_or(path);
    struct statfs fs {};
    if (::statfs(real.c_str(), &fs) == 0) {
        for (const auto& pseudo : kPseudoFileSystems)
            if (static_cast<long>(fs.f_type) == pseudo.magic)
                return fmt::format("{} is on a system file system ({}) and cannot be watched", path, pseudo.name);
    }
    for (auto allowed : kAllowedBelowSystem)
        if (at_or_below(real, allowed)) return std::nullopt;
    for (auto folder : kSystemFolders)
        if (at_or_below(real, folder)) return fmt::format("{} is a system folder and cannot be watched", path);
    return std::nullopt;
}

}  // namespace mirrowdale::services
