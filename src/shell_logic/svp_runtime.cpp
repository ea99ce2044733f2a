/*
 * Settles where the bridge's shared files live, tells later processes about them through the
 * environment, and does the file work at those names. build_svp_runtime_paths derives the names
 * from the user id, and export_svp_environment publishes them and then clears leftovers through
 * remove_own_runtime_file. write_runtime_file can fill a name afterwards. Nothing is remembered
 * between calls, so the caller must pass the same `euid` throughout for the names and the
 * ownership checks to agree.
 */
#include "shell_logic/svp_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "shell_logic/app_paths.hpp"
#include "util/errno_text.hpp"

namespace mirrowdale::shell_logic {

namespace {

using util::errno_text;

}  // namespace

// Only computes the path and creates nothing. With TMPDIR=/run/x, pid 412 and uuid "ab" the result
// is /run/x/mirrowdale-svp-snapshots-412-ab.
std::filesystem::path svp_snapshot_root(const Environment& env, pid_t pid, const std::string& uuid) {
    auto tmp = env.get("TMPDIR");
    std::filesystem::path base = tmp ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
    return base / fmt::format("mirrowdale-svp-snapshots-{}-{}", pid, uuid);
}

SvpRuntime build_svp_runtime_paths(std::shared_ptr<SvpSnapshotStore> snapshots, uid_t euid) {
    SvpRuntime runtime;
    runtime.snapshots = std::move(snapshots);
    runtime.filter_file = fmt::format("/tmp/mirrowdale-svp-filter-{}", euid);
    runtime.script_file = fmt::format("/tmp/mirrowdale-svp-script-{}", euid);
    runtime.mpv_control_path = fmt::format("/tmp/mirrowdale-mpv-control-{}", euid);
    return runtime;
}

std::expected<void, std::string> export_svp_environment(const SvpRuntime& runtime, Environment& env,
                                                        const std::optional<std::filesystem::path>& account_home,
                                                        uid_t euid) {
    // A runtime without a store is allowed: the variable is then set to an empty string, which
    // replaces a root inherited from the parent process.
    const std::string root = runtime.snapshots ? runtime.snapshots->root.string() : std::string();
    // The first failing set ends the export. Variables written before it stay written, and the
    // removal of old files at the end is not reached.
    if (auto r = env.set("MIRROWDALE_SVP_SNAPSHOT_ROOT", root); !r) return r;
    if (auto r = env.set("WEBKIT_GST_VIDEO_FILTER_FILE", runtime.filter_file); !r) return r;
    if (auto r = env.set("MIRROWDALE_VS_SCRIPT_FILE", runtime.script_file); !r) return r;
    // An upstream inherited from the parent must never reach a child unless we asked for it.
    auto native = env.get("MIRROWDALE_ENABLE_NATIVE_SVP");
    if (native && *native == "1") {
        if (auto r = env.set("MIRROWDALE_MPV_CONTROL_UPSTREAM", runtime.mpv_control_path); !r) return r;
    } else if (auto r = env.unset("MIRROWDALE_MPV_CONTROL_UPSTREAM"); !r) {
        return r;
    }
    if (auto home = home_directory(env, account_home)) {
        // Our folder goes first and the inherited entries follow in their old order, so plugins
        // are looked up in ours before theirs. Without a home directory the variable stays as
        // inherited.
        std::vector<std::string> entries{(*home / ".local/lib/mirrowdale").string()};
        if (auto current = env.get("GST_PLUGIN_PATH"))
            for (auto& e : split_search_path(*current)) entries.push_back(std::move(e));
        if (auto joined = join_search_path(entries))
            if (auto r = env.set("GST_PLUGIN_PATH", *joined); !r) return r;
    }
    // A file left by an earlier run would otherwise be read by new processes as if it were
    // current.
    remove_own_runtime_file(runtime.filter_file, euid);
    remove_own_runtime_file(runtime.script_file, euid);
    return {};
}

void remove_own_runtime_file(const std::filesystem::path& path, uid_t euid) {
    struct stat st {};
    // lstat describes the entry itself, so a link is judged by its own owner, not its target's.
    // Each failure is silent, including that of unlink, so callers cannot rely on the name being
    // free afterwards.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != euid || S_ISDIR(st.st_mode)) return;
    // unlink removes a link itself, never what it points to.
    (void)::unlink(path.c_str());
}

std::expected<void, std::string> write_runtime_file(const std::filesystem::path& path, std::string_view content,
                                                    uid_t euid) {
    struct stat st {};
    // The type is tested before the owner, so even a link of our own is refused. Only ENOENT
    // counts as a free name; another lstat error stops here, before a temporary file exists.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is taken by something that is not a file", path.string()));
        if (st.st_uid != euid) return std::unexpected(fmt::format("{} belongs to another user", path.string()));
    } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("cannot inspect {}: {}", path.string(), errno_text()));
    }
    // mkostemp overwrites the six X's in place, so `temp` then holds the real name that rename and
    // unlink need. Staying in the same folder keeps the rename within one file system, where it is
    // atomic.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot create a file beside {}: {}", path.string(), errno_text()));
    // Holds the first failure. Later steps run only while it is empty, so one exit below can
    // close, remove the temporary file and report.
    std::string error;
    if (::fchmod(fd, 0600) != 0) error = errno_text();
    // write may accept less than it was given: if 6 of 10 bytes go through, the next round sends 4
    // from offset 6. Empty content skips the loop and gives an empty file.
    for (std::size_t written = 0; error.empty() && written < content.size();) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno_text();
        else written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error.empty()) error = errno_text();
    // rename replaces a link at `path` rather than following it, and in a sticky folder it
    // cannot replace another user's entry.
    if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) error = errno_text();
    if (!error.empty()) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error));
    }
    return {};
}

}  // namespace mirrowdale::shell_logic
