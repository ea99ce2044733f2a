/*
 * Writes bytes to a uniquely named file beside the target, then renames it into place.
 * `publish_file` runs the whole sequence of naming, creating, writing, closing and renaming;
 * `publish_staged` is its last step and can be used alone. The staging file shares the target's
 * folder because a rename cannot cross filesystems.
 */
#include "services/import/staged_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mirrowdale::services {
namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(err), err);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, so the loop drops what was written and goes
        // on; a call interrupted by a signal is repeated.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error("cannot write", path, errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& destination, std::string_view extension) {
    // Relaxed order is enough, since only the uniqueness of each number matters. Process 41
    // staging `a.webp` first gets `.a.webp.41-0.tmp`.
    static std::atomic<unsigned long long> counter{0};
    return destination.parent_path() / fmt::format(".{}.{}-{}{}", destination.filename().string(), ::getpid(),
                                                   counter.fetch_add(1, std::memory_order_relaxed), extension);
}

std::expected<void, std::string> publish_staged(const std::filesystem::path& staged,
                                                const std::filesystem::path& destination) {
    if (std::rename(staged.c_str(), destination.c_str()) != 0) {
        // Saved before the removal, which may overwrite `errno`.
        int err = errno;
        remove_quietly(staged);
        return std::unexpected(os_error("cannot rename into", destination, err));
    }
    return {};
}

std::expected<void, std::string> publish_file(const std::filesystem::path& destination, std::string_view bytes) {
    auto staged = staging_path(destination);
    // `O_EXCL` fails on an existing name, and the early return skips the removal, so a file this
    // call did not create is left alone.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error("cannot create", staged, errno));
    auto written = write_all(fd, bytes, staged);
    // The descriptor is closed even after a failed write, but the write's error is the one kept.
    if (::close(fd) != 0 && written) written = std::unexpected(os_error("cannot close", staged, errno));
    if (!written) {
        remove_quietly(staged);
        return written;
    }
    return publish_staged(staged, destination);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace mirrowdale::services
