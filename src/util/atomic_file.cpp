/*
 * Carries out the replacement in a fixed order: prepare the folder, create the temporary file, set
 * its mode, write, sync, close, rename, sync the folder. Each step returns an error text, and the
 * first failure ends the write. TempFile owns the descriptor and the temporary name, so an early
 * return cleans up through its destructor; once the rename has succeeded, release gives up the
 * name.
 */
#include "util/atomic_file.hpp"
#include "util/errno_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace mirrowdale::util {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor and unlinks the temporary file unless the write went through.
class TempFile {
public:
    // close() leaves -1 and release() an empty path, so what they have dealt with is not closed or
    // unlinked again here.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    std::expected<void, std::string> create(const fs::path& target, mode_t mode) {
        // The counter is shared by all threads of the process and the pid tells processes apart;
        // the random part helps against leftovers from an earlier process with the same pid.
        static std::atomic<unsigned> counter{0};
        thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The target's name is cut short so the temporary name stays within the 255-byte limit.
            auto name = fmt::format(".{}.tmp-{}-{}-{:08x}", target.filename().string().substr(0, 180), ::getpid(),
                                    counter.fetch_add(1), static_cast<unsigned>(rng()));
            fs::path candidate = target.parent_path() / name;
            // O_EXCL never reuses an existing file; the umask trims `mode` as for any new file.
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return {};
            }
            // Only a name that is already taken is worth another attempt; any other error would
            // meet the next name too.
            if (errno != EEXIST) {
                return std::unexpected(fmt::format("Failed to create a temporary file beside {}: {}",
                                                   target.string(), errno_text(errno)));
            }
        }
        return std::unexpected(fmt::format("Failed to create a temporary file beside {}", target.string()));
    }

    // Closes explicitly so that a late write error reported by close is not lost.
    std::expected<void, std::string> close() {
        int fd = fd_;
        // Cleared before the call, so that even after a failed close the destructor does not close
        // a number that another thread may have been given since.
        fd_ = -1;
        if (::close(fd) != 0) return std::unexpected(fmt::format("Failed to close {}: {}", path_.string(), errno_text(errno)));
        return {};
    }

    // The file now lives under the target's name; nothing is left to remove.
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    fs::path path_;
};

std::expected<void, std::string> write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), errno_text(errno)));
        }
        // A write may take fewer bytes than asked: with 10 left and 4 written, the next round
        // sends the last 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> prepare_folder(const fs::path& folder, bool credentials) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create folder {}: {}", folder.string(), ec.message()));
    if (credentials && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("Failed to restrict folder {}: {}", folder.string(), errno_text(errno)));
    }
    return {};
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Failed to open folder {}: {}", folder.string(), errno_text(errno)));
    int rc = ::fsync(fd);
    // Saved at once, because the close that follows may change errno.
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename is as durable as they allow.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) {
        return std::unexpected(fmt::format("Failed to sync folder {}: {}", folder.string(), errno_text(err)));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view contents,
                                                   AtomicWriteOptions options) {
    std::error_code ec;
    // A bare name such as "a.txt" has no parent path; made absolute, it yields the folder to
    // create and sync. A path ending in a slash has no file name and is refused.
    fs::path absolute = fs::absolute(target, ec);
    if (ec || !absolute.has_filename()) {
        return std::unexpected(fmt::format("Not a file path: {}", target.string()));
    }
    fs::path folder = absolute.parent_path();
    if (auto ok = prepare_folder(folder, options.credentials); !ok) return ok;

    // A replaced file keeps its mode unless it holds secrets.
    struct stat existing {};
    const bool private_file = options.credentials || options.owner_only;
    bool keep_mode = !private_file && ::stat(absolute.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    TempFile temp;
    if (auto ok = temp.create(absolute, private_file ? 0600 : 0666); !ok) return ok;
    // The umask has already trimmed the mode given to open, while fchmod sets it exactly. A new
    // ordinary file skips this and keeps the trimmed mode, for example 0644 under umask 022.
    if (private_file || keep_mode) {
        mode_t mode = private_file ? 0600 : (existing.st_mode & 07777);
        if (::fchmod(temp.fd(), mode) != 0) {
            return std::unexpected(fmt::format("Failed to set the mode of {}: {}", temp.path().string(), errno_text(errno)));
        }
    }
    if (auto ok = write_all(temp.fd(), contents, temp.path()); !ok) return ok;
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(temp.fd()) != 0) {
        return std::unexpected(fmt::format("Failed to sync {}: {}", temp.path().string(), errno_text(errno)));
    }
    if (auto ok = temp.close(); !ok) return ok;
    if (::rename(temp.path().c_str(), absolute.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to replace {}: {}", absolute.string(), errno_text(errno)));
    }
    temp.release();
    // An error from here comes after the rename, when the target already has the new contents.
    return sync_folder(folder);
}

}  // namespace mirrowdale::util
