/*
 * Copies a script's bytes into a numbered file and keeps a JSON record of the active graph in the
 * shared store. prepare_graph_snapshot reads and hashes the script, then either answers the active
 * graph or writes a new file through a temporary name. commit_graph_snapshot records the result as
 * active, and active_manager_graph converts that record back. `current` and `revision` are touched
 * here only under the store's mutex, but it is released between prepare and commit, which is why
 * commit compares revisions.
 */
#include "shell_logic/svp_snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "services/pairing/encoding.hpp"
#include "util/errno_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::shell_logic {

namespace {

using util::errno_text;

// Two lowercase digits per byte with the leading zero kept, so byte 10 becomes "0a" and a digest
// has 64 characters. The same text is used in the file name and for comparing scripts.
std::string hex_digest(std::string_view bytes) {
    std::string out;
    for (auto byte : services::pairing::sha256(bytes)) out += fmt::format("{:02x}", byte);
    return out;
}

// The reverse of to_json. No value, or one that is not an object, means no active graph; absent
// members take the defaults given here.
std::optional<SvpManagerGraph> graph_from_json(const std::optional<util::json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    SvpManagerGraph graph;
    graph.kind = value->value("kind", "manager_snapshot");
    graph.revision = value->value("revision", std::uint64_t{0});
    graph.snapshot_path = value->value("snapshot_path", "");
    graph.snapshot_sha256 = value->value("snapshot_sha256", "");
    return graph;
}

// Creates the root when it is missing and otherwise accepts only a directory owned by `euid`. Its
// mode is set to 0700 in both cases, so a folder that was open to others is narrowed.
std::expected<void, std::string> ensure_private_root(const std::filesystem::path& root, uid_t euid) {
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(errno_text());
        // mkdir makes only the last component, so the parent must exist. It also fails if
        // something took the name since lstat looked.
        if (::mkdir(root.c_str(), 0700) != 0) return std::unexpected(errno_text());
    } else if (!S_ISDIR(info.st_mode)) {
        return std::unexpected("snapshot root is not a private directory");
    }
    // Opened without following a link, so the checks below and the mode change concern the
    // folder just inspected, not one swapped in meanwhile.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno == ELOOP ? "snapshot root is not a private directory" : errno_text());
    struct stat opened {};
    // Starts as success and is replaced by the first failing check, so one close serves each
    // outcome. The owner is checked before the mode change, since a privileged process could
    // otherwise alter another user's folder.
    std::expected<void, std::string> outcome;
    if (::fstat(fd, &opened) != 0)
        outcome = std::unexpected(errno_text());
    else if (opened.st_uid != euid)
        outcome = std::unexpected("snapshot root is owned by another user");
    else if (::fchmod(fd, 0700) != 0)
        outcome = std::unexpected(errno_text());
    ::close(fd);
    return outcome;
}

// Stores the bytes under `temporary` and then renames, so `final_path` appears in one step with
// its full content. Both paths must be on the same file system for the rename to work.
std::expected<void, std::string> write_snapshot(const std::filesystem::path& temporary,
                                                const std::filesystem::path& final_path, std::string_view bytes) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text());
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto error = errno_text();
            ::close(fd);
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The mode given to open is reduced by the umask and ignored for a file that already existed,
    // so it is set again here. fsync comes before the rename so that the final name does not reach
    // the disk ahead of the data.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        auto error = errno_text();
        ::close(fd);
        return std::unexpected(error);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        auto error = errno_text();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

util::json SvpManagerGraph::to_json() const {
    return util::json{
        {"kind", kind}, {"revision", revision}, {"snapshot_path", snapshot_path}, {"snapshot_sha256", snapshot_sha256}};
}

std::expected<PreparedGraph, std::string> prepare_graph_snapshot(SvpSnapshotStore& store,
                                                                 const std::filesystem::path& script, uid_t euid) {
    std::ifstream in(script, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", script.string(), errno_text()));
    // The script is read once, and these same bytes are hashed and written. A rewrite by its owner
    // after this point cannot make the digest and the snapshot disagree.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("{}: read failed", script.string()));
    const auto digest = hex_digest(bytes);

    std::lock_guard lock(store.mutex);
    // Unchanged bytes use up no revision and write no file. Only the active graph is compared, so
    // going back from script B to an earlier script A makes a new snapshot of A.
    if (auto active = graph_from_json(store.current); active && active->snapshot_sha256 == digest)
        return PreparedGraph{*active, false};
    TRY_OK(ensure_private_root(store.root, euid));
    // One more increment would wrap to 0 and start reusing numbers.
    if (store.revision == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected("snapshot revision exhausted");
    // The number is taken before the write and not given back on failure: if writing revision 4
    // fails, the next attempt uses 5.
    const auto revision = ++store.revision;
    // A first prepare in process 412 writes "graph-1-<digest>.vpy.tmp-412" and renames it to
    // "graph-1-<digest>.vpy".
    const auto name = fmt::format("graph-{}-{}.vpy", revision, digest);
    const auto path = store.root / name;
    const auto temporary = store.root / fmt::format("{}.tmp-{}", name, ::getpid());
    TRY_OK(write_snapshot(temporary, path, bytes));
    SvpManagerGraph graph;
    graph.revision = revision;
    graph.snapshot_path = path.string();
    graph.snapshot_sha256 = digest;
    return PreparedGraph{std::move(graph), true};
}

std::expected<void, std::string> commit_graph_snapshot(SvpSnapshotStore& store, const PreparedGraph& prepared) {
    std::lock_guard lock(store.mutex);
    // If this graph was prepared as revision 3 and another prepare has since moved the store to 4,
    // the commit is refused and the active graph stays as it was.
    if (prepared.graph.revision != store.revision) return std::unexpected("snapshot revision was not prepared");
    store.current = prepared.graph.to_json();
    return {};
}

// Returns a copy, so the caller can use it after the mutex is released.
std::optional<SvpManagerGraph> active_manager_graph(SvpSnapshotStore& store) {
    std::lock_guard lock(store.mutex);
    return graph_from_json(store.current);
}

void clear_active_graph(SvpSnapshotStore& store) {
    std::lock_guard lock(store.mutex);
    // `revision` is kept, so numbering continues from where it was. With nothing active to
    // compare, preparing the same script again writes a new file.
    store.current.reset();
}

}  // namespace mirrowdale::shell_logic
