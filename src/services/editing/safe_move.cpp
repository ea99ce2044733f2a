/*
 * Moves, copies, swaps and removes files so that a file already at the destination is not
 * overwritten. A move first tries one kernel rename that refuses an existing target; on any other
 * refusal it copies into an exclusively created file, syncs it, and only then unlinks the source.
 * Failures come back as text, with a move also naming the stage that failed, while removal reports
 * nothing.
 */
#include "services/editing/safe_move.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "db/watched_path.hpp"
#include "services/editing/pixels.hpp"

namespace mirrowdale::services::editing {

namespace {

// Returns 0, or -1 with the reason in errno, which the caller must read before another call
// changes it.
int rename_flags(const std::filesystem::path& a, const std::filesystem::path& b, unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags));
}

std::string error_text(int error) { return std::strerror(error); }

// The copy; `target_existed` tells a refusal of the exclusive create from other failures.
std::expected<void, std::string> copy_exclusive(const std::filesystem::path& source,
                                                const std::filesystem::path& target, unsigned mode,
                                                bool& target_existed) {
    target_existed = false;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(error_text(errno));
    // O_EXCL fails with EEXIST if the name is taken, so an existing file is never truncated. Mode
    // 0600 keeps the partial copy private until the final mode is set.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first, because the close below may change errno.
        int error = errno;
        target_existed = error == EEXIST;
        ::close(in);
        return std::unexpected(error_text(error));
    }
    std::string failure;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = error_text(errno);
            break;
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next starts at
        // offset 4096 with 5904 left.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failure = error_text(errno);
                break;
            }
            done += w;
        }
        // The break on a write error leaves only the inner loop; this one stops the reading.
        if (!failure.empty()) break;
    }
    // The mask drops the file type bits, so a mode of 0100644 is applied as 0644, and fchmod
    // ignores the creation mask.
    if (failure.empty() && ::fchmod(out, mode & 07777) != 0) failure = error_text(errno);
    if (failure.empty()) {
        int rc;
        do rc = ::fsync(out);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) failure = error_text(errno);
    }
    // Close can report a late write error, but the first failure is the one kept.
    if (::close(out) != 0 && failure.empty()) failure = error_text(errno);
    ::close(in);
    if (!failure.empty()) {
        ::unlink(target.c_str());
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> copy_file_exclusive(const std::filesystem::path& source,
                                                     const std::filesystem::path& target, unsigned mode) {
    bool existed = false;
    return copy_exclusive(source, target, mode, existed);
}

std::expected<void, MoveError> move_without_overwrite(const std::filesystem::path& source,
                                                      const std::filesystem::path& target) {
    if (rename_flags(source, target, RENAME_NOREPLACE) == 0) {
        sync_folder(target.parent_path());
        return {};
    }
    int error = errno;
    if (error == EEXIST) return std::unexpected(MoveError{MoveFailure::TargetExists, error_text(error)});
    // Any other refusal (another file system, or one without RENAME_NOREPLACE) takes the copy.
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(MoveError{MoveFailure::Copy, error_text(errno)});
    bool existed = false;
    if (auto copied = copy_exclusive(source, target, st.st_mode, existed); !copied) {
        if (existed) return std::unexpected(MoveError{MoveFailure::TargetExists, copied.error()});
        return std::unexpected(MoveError{MoveFailure::Copy, copied.error()});
    }
    // The new name is synced before the old one goes, so the copy is on record before the source
    // is removed.
    sync_folder(target.parent_path());
    if (::unlink(source.c_str()) != 0) {
        // The source is still there, so the copy is taken back rather than leaving two files.
        std::string text = error_text(errno);
        ::unlink(target.c_str());
        return std::unexpected(MoveError{MoveFailure::RemoveSource, text});
    }
    sync_folder(source.parent_path());
    return {};
}

// Both paths must exist. There is no copying fallback and no folder sync here.
std::expected<void, std::string> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (rename_flags(a, b, RENAME_EXCHANGE) != 0) return std::unexpected(error_text(errno));
    return {};
}

void remove_media_file_inside(const std::filesystem::path& root, const std::string& recorded) {
    std::filesystem::path path(recorded);
    // A path ending in a slash has an empty name here, and is refused like "." and "..".
    auto name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..") return;
    std::error_code ec;
    // Links in the folder part are resolved first, so a linked folder is judged by where it really
    // leads.
    auto folder = std::filesystem::canonical(path.parent_path(), ec);
    if (ec || !db::path_lies_inside(folder, root)) return;
    // The check and the unlink below both go through this descriptor, so they act in the same
    // folder even if its path changes meanwhile.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        (void)::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
}

}  // namespace mirrowdale::services::editing
