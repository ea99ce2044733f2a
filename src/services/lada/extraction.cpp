/*
 * Unpacks zstd-compressed tar packages into one staging folder through libarchive. For each entry
 * the path is reduced to clean components that must begin with the package's target, then the
 * type, duplicates and declared size are checked, and only then is a file opened. Packages are
 * handled in the given order and the first error ends the run. What was already unpacked stays in
 * the staging folder, so the caller has to deal with the remains.
 */
#include "services/lada/extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "services/lada/progress.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 1'048'576;
constexpr std::string_view kBadEntry = "LADA package contains links, special files, or duplicate entries";

using Fail = std::unexpected<std::string>;

// The entry's components, or nothing when it leaves the layer.
std::optional<std::vector<std::string>> layer_components(std::string_view path, std::string_view target) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs once more when start equals the length, which handles a trailing slash. "runtime//lib/"
    // gives runtime, an empty part, lib and an empty part; the empty ones are skipped and
    // {runtime, lib} remains.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // A single dot is accepted only after a name: "runtime/./bin" passes, "./runtime/bin" is
        // refused.
        if (part == ".") {
            if (parts.empty()) return std::nullopt;
            continue;
        }
        // Refused anywhere, even where the path would still end up inside the layer, as in
        // "runtime/a/../b".
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    // Compares the whole first component, so "runtime2/x" does not count as part of "runtime".
    if (parts.empty() || parts.front() != target) return std::nullopt;
    return parts;
}

// Gives one spelling per path: "a//b" and "a/./b" both become "a/b", which the duplicate check
// relies on.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// A directory that already exists is no error, so parents can be requested for each file and
// directory entries may repeat.
std::expected<void, std::string> make_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Fail(fmt::format("Failed to create LADA package directory: {}", ec.message()));
    return {};
}

// Copies the data of the entry whose header was read last, so it must be called before the next
// header is fetched. The cancel flag is checked before each block. A failure midway leaves a
// partial file behind.
std::expected<void, std::string> write_entry(archive* reader, const fs::path& path, mode_t header_mode,
                                             const std::atomic<bool>& cancel, std::vector<char>& buffer) {
    if (auto ok = make_directories(path.parent_path()); !ok) return ok;
    // O_TRUNC lets a later package replace a file from an earlier one; O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(fmt::format("Failed to extract LADA package: {}", std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    while (true) {
        if (cancel.load()) return Fail(std::string(kCancelledMessage));
        const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        if (n < 0) return Fail(fmt::format("Failed to extract LADA package: {}", archive_error_string(reader)));
        if (n == 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Fail(fmt::format("Failed to extract LADA package: {}", std::strerror(errno)));
            done += static_cast<std::size_t>(w);
        }
    }
    // Only the nine permission bits are kept, so 04755 becomes 0755 and set-user-ID is lost.
    // Unlike the mode given to open, this one is not reduced by the umask.
    if (::fchmod(fd, header_mode & 0777) != 0)
        return Fail(fmt::format("Failed to set LADA package permissions: {}", std::strerror(errno)));
    return {};
}

// Opens one archive and walks through its entries. The entry count, the size total and the set of
// seen paths start afresh here, so max_entries and the duplicate check apply to each package
// separately.
std::expected<void, std::string> extract_one(const VerifiedLadaPackage& package, const fs::path& staging,
                                             const std::atomic<bool>& cancel, std::uint64_t max_entries,
                                             std::vector<char>& buffer) {
    const int fd = ::open(package.archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("Failed to open LADA package: {}", std::strerror(errno)));
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_filter_zstd(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        ::close(fd);
        return Fail(fmt::format("Failed to decompress LADA package: {}",
                                reader ? archive_error_string(reader.get()) : "out of memory"));
    }
    // The archive must be zstd: a plain tar would otherwise be read as well.
    if (archive_read_open_fd(reader.get(), fd, 131'075) != ARCHIVE_OK) {
        const std::string text =
            archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error";
        ::close(fd);
        return Fail(fmt::format("Failed to read LADA package: {}", text));
    }
    // libarchive does not close a descriptor it was given, so it is closed by hand in the failures
    // above and by this guard from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_ZSTD)
        return Fail(std::string("Failed to decompress LADA package: not a zstd stream"));

    std::uint64_t entries = 0;
    std::uint64_t installed = 0;
    std::set<std::string> seen;
    while (true) {
        if (cancel.load()) return Fail(std::string(kCancelledMessage));
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Comes after the end test, so exactly max_entries entries are allowed: with a limit of 2,
        // a third header is refused. Directories count as well.
        if (entries >= max_entries) return Fail(std::string("LADA package contains too many entries"));
        if (status != ARCHIVE_OK)
            return Fail(fmt::format("Failed to read LADA package: {}", archive_error_string(reader.get())));
        const char* raw = archive_entry_pathname(entry);
        auto parts = layer_components(raw ? raw : "", package.target);
        // A missing name was passed on as an empty string, which layer_components refuses, so it
        // ends here too.
        if (!parts) return Fail(fmt::format("LADA package contains a path outside its {} layer", package.target));
        ++entries;
        const fs::path path = staging / joined(*parts);
        const mode_t type = archive_entry_filetype(entry);
        // A hard link can appear with the type of a regular file, so the link names are looked at
        // besides the type.
        const bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
        // Directories take their mode from the process, not from the archive, and add nothing to
        // the size total.
        if (type == AE_IFDIR && !link) {
            if (auto ok = make_directories(path); !ok) return ok;
            continue;
        }
        if (type != AE_IFREG || link || archive_entry_sparse_count(entry) > 0) return Fail(std::string(kBadEntry));
        // Without this, a second entry of the same name would overwrite the first.
        if (!seen.insert(joined(*parts)).second) return Fail(std::string(kBadEntry));
        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        // Written as a subtraction because installed + size could overflow; the first test keeps
        // the subtraction from going below zero. With 100 declared and 70 installed, a file of 30
        // passes (70 > 70 is false) and one of 40 is refused (70 > 60).
        if (size > package.installed_size || installed > package.installed_size - size)
            return Fail(std::string("LADA package exceeded its declared installed size"));
        if (auto ok = write_entry(reader.get(), path, archive_entry_perm(entry), cancel, buffer); !ok) return ok;
        installed += size;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> extract_lada_package(const std::vector<VerifiedLadaPackage>& packages,
                                                      const fs::path& staging_dir, const std::atomic<bool>& cancel,
                                                      std::uint64_t max_entries) {
    // Allocated once and reused for every file of every package.
    std::vector<char> buffer(kCopyBuffer);
    for (const auto& package : packages)
        if (auto ok = extract_one(package, staging_dir, cancel, max_entries, buffer); !ok) return ok;
    return {};
}

}  // namespace mirrowdale::services::lada
