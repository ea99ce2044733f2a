/*
 * Reads, parses, formats, writes and removes sidecar text files, with failures given as message
 * text. Reading and the export check resolve a path and demand that it lies inside the registered
 * root of each target; files and folders are compared by device and inode, not by name. An export
 * calls check_export_sidecar_path, check_export_text and write_sidecar_atomically in that order,
 * the first handing the last the folder's identity. Absorbing ends in remove_absorbed_sidecar,
 * which needs the result of the read that preceded the import.
 */
#include "services/wd14_sidecar/sidecar_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "db/watched_path.hpp"
#include "services/media/media_files.hpp"
#include "util/log.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::services::wd14_sidecar {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same number twice, and by then it may belong to another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and answers close's own error, so a failed flush of a write is not lost.
    int close_now() {
        int rc = ::close(fd_);
        // Forgetting the number keeps the destructor from closing it again.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Device and inode name the file itself, so a rename inside one file system leaves the identity as
// it was.
FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string ec_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Expects a resolved path. A sidecar shared by media of two registered roots must lie inside both;
// without targets the answer is true.
bool under_every_root(const fs::path& path, std::span<const MediaTarget> targets) {
    for (const auto& target : targets)
        if (!db::path_lies_inside(path, target.registered_root)) return false;
    return true;
}

// A character below U+0020 or from U+007F to U+009F (encoded C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // C2 alone does not decide: C2 85 is a control character, C2 A0 a no-break space. A byte
        // 80 after another lead byte passes, as in C3 80 for U+00C0.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The name as a double-quoted literal with backslash escapes, as a message shows it.
std::string quote_name(std::string_view name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // After C2 the second byte equals the code point, so C2 85 is shown as 85; the
            // increment skips that byte.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(name[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

bool has_file_name(const fs::path& path) {
    const auto name = path.filename();
    return !name.empty() && name != "." && name != "..";
}

std::expected<void, std::string> remove_path(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Builds a hidden, fresh name: a.txt gives .a.txt, a UUID and absorbing, joined by dots. An empty
// name or one that is not UTF-8 is replaced by sidecar.txt.
std::string claim_name(const fs::path& path) {
    const auto name = path.filename().native();
    const bool usable = !name.empty() && services::is_valid_utf8(name);
    return fmt::format(".{}.{}.absorbing", usable ? name : std::string("sidecar.txt"), util::new_uuid_v4());
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A path with the bytes 61 FF is not UTF-8 and becomes unix-bytes:61FF, so no byte is lost and the
// result is valid text.
std::string path_text(const fs::path& path) {
    const auto& bytes = path.native();
    if (services::is_valid_utf8(bytes)) return bytes;
    std::string out = "unix-bytes:";
    for (unsigned char byte : bytes) out += fmt::format("{:02X}", byte);
    return out;
}

// Answers content and identity, an empty optional when no such file exists, or an error. The bytes
// come from the descriptor that was checked, even if the name is given to another file later.
std::expected<std::optional<SidecarRead>, std::string> read_sidecar_safely(const fs::path& path,
                                                                           std::span<const MediaTarget> targets) {
    // O_NOFOLLOW makes a symlink at the last part of the path an error, and O_NONBLOCK keeps a
    // named pipe without a writer from blocking the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected("Could not open sidecar safely: " + os_error_text(errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected("Could not inspect opened sidecar: " + os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string("Sidecar must be a regular non-symlink file"));
    struct stat named {};
    // The name must still lead to the opened file; another file moved there in the meantime has a
    // different identity.
    if (::lstat(path.c_str(), &named) != 0)
        return std::unexpected("Could not inspect sidecar path: " + os_error_text(errno));
    if (S_ISLNK(named.st_mode) || identity_of(named) != identity_of(opened))
        return std::unexpected(std::string("Sidecar changed or became a symlink while it was opened"));
    std::error_code ec;
    // O_NOFOLLOW says nothing about links among the parent folders, so the path is resolved before
    // it is compared with the roots.
    const auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected("Could not resolve sidecar: " + ec_text(ec));
    if (!under_every_root(canonical, targets))
        return std::unexpected(std::string("Sidecar path escapes a registered directory"));

    // One byte more than allowed, so a file of exactly the limit passes and a longer one is
    // noticed. The bytes read decide, as the file may grow after fstat.
    constexpr std::size_t kReadLimit = kMaxSidecarBytes + 1;
    SidecarRead read{{}, identity_of(opened)};
    read.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size), kReadLimit));
    char buffer[65536];
    while (read.bytes.size() < kReadLimit) {
        const auto want = std::min(sizeof buffer, kReadLimit - read.bytes.size());
        const auto got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("Could not read sidecar: " + os_error_text(errno));
        }
        if (got == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (read.bytes.size() > kMaxSidecarBytes)
        return std::unexpected(fmt::format("Sidecar exceeds the {}-byte limit", kMaxSidecarBytes));
    return read;
}

// Commas alone part the tags. "Cat, dog" with a closing newline gives cat and dog, since pieces
// are trimmed and lowered, while a newline between two words is a control character and refuses
// the whole text.
std::expected<TagSet, std::string> parse_sidecar_text(std::string_view bytes) {
    if (bytes.size() > kMaxSidecarBytes)
        return std::unexpected(fmt::format("Sidecar exceeds the {}-byte limit", kMaxSidecarBytes));
    if (!services::is_valid_utf8(bytes)) return std::unexpected(std::string("Sidecar is not valid UTF-8"));
    TagSet names;
    std::size_t start = 0;
    // The equal case covers an empty text and one that ends in a comma: the last piece is empty
    // and skipped. Without a further comma, start becomes size + 1 and the loop ends.
    while (start <= bytes.size()) {
        auto comma = bytes.find(',', start);
        if (comma == std::string_view::npos) comma = bytes.size();
        const auto piece = util::trim_unicode_white_space(bytes.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        if (has_control_character(piece))
            return std::unexpected(std::string("Tags may not contain control characters"));
        auto name = util::unicode_lower(piece);
        // Measured after lowering, which can change the length: U+023A takes two bytes in UTF-8,
        // its lowercase three.
        if (name.size() > kMaxTagBytes)
            return std::unexpected(fmt::format("Tag exceeds the {}-byte limit", kMaxTagBytes));
        names.insert(std::move(name));
        // Counted after the insert, so repeated tags count once.
        if (names.size() > kMaxSidecarTags)
            return std::unexpected(fmt::format("Sidecar exceeds the {}-tag limit", kMaxSidecarTags));
    }
    return names;
}

std::string format_wd14_text(const TagSet& names) {
    if (names.empty()) return {};
    return fmt::format("{}\n", fmt::join(names, ", "));
}

// Refuses the whole set for one name that parse_sidecar_text would split at a comma, trim, skip as
// empty or reject, instead of leaving that name out.
std::expected<std::string, std::string> check_export_text(const TagSet& names) {
    if (names.size() > kMaxSidecarTags)
        return std::unexpected(fmt::format("Tag set exceeds the {}-tag export limit", kMaxSidecarTags));
    for (const auto& name : names) {
        if (name.empty() || util::trim_unicode_white_space(name) != name || name.find(',') != std::string::npos ||
            has_control_character(name))
            return std::unexpected("Tag cannot be represented in WD14 text format: " + quote_name(name));
        if (name.size() > kMaxTagBytes)
            return std::unexpected(fmt::format("Tag exceeds the {}-byte export limit", kMaxTagBytes));
    }
    auto text = format_wd14_text(names);
    // Tested on the finished text, so separators and the newline count too.
    if (text.size() > kMaxSidecarBytes)
        return std::unexpected(fmt::format("Serialized tags exceed the {}-byte export limit", kMaxSidecarBytes));
    return text;
}

// The sidecar may be absent, but whatever holds its name must be a regular file; lstat sees a
// symlink itself, even one whose target is missing. The folder is checked in both cases, and its
// identity is the answer.
std::expected<FileIdentity, std::string> check_export_sidecar_path(const fs::path& path,
                                                                   std::span<const MediaTarget> targets) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Sidecar must be a regular non-symlink file"));
        std::error_code ec;
        const auto canonical = fs::canonical(path, ec);
        if (ec) return std::unexpected("Could not resolve sidecar: " + ec_text(ec));
        if (!under_every_root(canonical, targets))
            return std::unexpected(std::string("Sidecar path escapes a registered directory"));
    } else if (errno != ENOENT) {
        return std::unexpected("Could not inspect sidecar: " + os_error_text(errno));
    }
    const auto parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("Sidecar path has no parent directory"));
    std::error_code ec;
    const auto canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected("Could not resolve sidecar directory: " + ec_text(ec));
    if (!under_every_root(canonical_parent, targets))
        return std::unexpected(std::string("Sidecar directory escapes a registered directory"));
    if (::stat(canonical_parent.c_str(), &st) != 0)
        return std::unexpected("Could not inspect sidecar directory: " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Sidecar parent is not a directory"));
    return identity_of(st);
}

// Fills a temporary file in the target folder and gives it the final name only when complete, so a
// reader of that name finds no half-written export. Once the folder is open, names are relative to
// its descriptor, so a swapped path cannot lead the write elsewhere.
std::expected<WriteOutcome, std::string> write_sidecar_atomically(const fs::path& path, std::string_view bytes,
                                                                  bool overwrite, FileIdentity parent) {
    const auto parent_path = path.parent_path();
    if (parent_path.empty()) return std::unexpected(std::string("path has no parent"));
    if (!has_file_name(path)) return std::unexpected(std::string("path has no file name"));
    const auto name = path.filename().native();
    // c_str() would end at the NUL and name another file.
    if (name.find('\0') != std::string::npos) return std::unexpected(std::string("file name contains NUL"));

    Fd dir(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir.ok()) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (identity_of(st) != parent) return std::unexpected(std::string("sidecar directory changed after validation"));

    const auto temp = fmt::format(".wd14-{}.tmp", util::new_uuid_v4());
    {
        // O_EXCL refuses a name that exists. The mode stays with the finished sidecar, since
        // rename and link keep the file itself.
        Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.ok()) return std::unexpected(os_error_text(errno));
        int failure = 0;
        // A short write moves done forward and the rest follows; an interrupted one leaves failure
        // at 0 and is tried again.
        for (std::size_t done = 0; done < bytes.size() && failure == 0;) {
            const auto wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (wrote < 0) {
                if (errno != EINTR) failure = errno;
                continue;
            }
            done += static_cast<std::size_t>(wrote);
        }
        // The content must reach the disk before the name does, else a crash could leave the name
        // on an empty or partial file.
        if (failure == 0 && ::fsync(file.get()) != 0) failure = errno;
        const int closed = file.close_now();
        if (failure == 0) failure = closed;
        if (failure != 0) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return std::unexpected(os_error_text(failure));
        }
    }

    auto outcome = WriteOutcome::Written;
    if (overwrite) {
        if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
            // Saved because unlinkat may overwrite errno.
            const int err = errno;
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return std::unexpected(os_error_text(err));
        }
    } else {
        // linkat fails when the name is taken, where renameat would replace the file, so the test
        // and the creation are one step.
        const bool linked = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) == 0;
        const int err = errno;
        // The temporary name goes whether or not the link was made. Once linked, it is just a
        // second name of the finished sidecar, so a leftover is logged and not an error.
        if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && linked)
            util::log::warn(kLogTarget, "WD14 export wrote {} but could not remove its temporary link: {}",
                            path_text(path), os_error_text(errno));
        if (!linked) {
            if (err == EEXIST) return WriteOutcome::AlreadyExists;
            return std::unexpected(os_error_text(err));
        }
    }
    // Makes the new name itself last through a crash. An error here comes when the sidecar already
    // has its name.
    if (::fsync(dir.get()) != 0) return std::unexpected(os_error_text(errno));
    return outcome;
}

std::string restore_failure_suffix(std::string_view error) {
    return fmt::format("; restoring its same-stem name failed: {}", error);
}

// Gives a file that was set aside its own name back without replacing one that has appeared there.
// The aside name is removed last, once the content is reachable under the other.
std::expected<void, std::string> restore_same_stem_sidecar(const fs::path& aside, const fs::path& same_stem,
                                                           const std::optional<std::string>& bytes) {
    if (::link(aside.c_str(), same_stem.c_str()) == 0) return remove_path(aside);
    const int link_error = errno;
    struct stat st {};
    if (::stat(same_stem.c_str(), &st) == 0) return std::unexpected(os_error_text(link_error));
    if (!bytes) return std::unexpected(std::string("sidecar bytes are unavailable for safe restoration"));
    const auto parent = same_stem.parent_path();
    if (parent.empty() || !has_file_name(same_stem)) return std::unexpected(std::string("path has no parent"));
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    // Linking failed though the name looked free, so the content is written as a new file; with
    // overwrite off, a sidecar that appears meanwhile is kept.
    TRY(written, write_sidecar_atomically(same_stem, *bytes, false, identity_of(st)));
    if (written == WriteOutcome::AlreadyExists) return std::unexpected(std::string("same-stem sidecar already exists"));
    return remove_path(aside);
}

// Moves the sidecar to a private name, reads it again there and deletes it only if it is still
// what was imported. A new file that a program creates under the old name after the move is thus
// not the one deleted.
std::expected<void, std::string> remove_absorbed_sidecar(const fs::path& path, std::span<const MediaTarget> targets,
                                                         const SidecarRead& imported) {
    const auto parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("Sidecar path has no parent directory"));
    const auto claim = parent / claim_name(path);
    // Both names lie in one folder, so the rename keeps the inode and the identity can be
    // compared.
    if (::rename(path.c_str(), claim.c_str()) != 0)
        return std::unexpected("Could not claim sidecar for removal: " + os_error_text(errno));

    auto claimed = read_sidecar_safely(claim, targets);
    // The identity shows a file put in the place of the old one, the bytes an edit within the same
    // file.
    const bool unchanged =
        claimed && *claimed && (*claimed)->identity == imported.identity && (*claimed)->bytes == imported.bytes;
    if (unchanged) {
        auto removed = remove_path(claim);
        if (removed) return {};
        auto restored = restore_same_stem_sidecar(claim, path, imported.bytes);
        return std::unexpected(fmt::format("Could not remove imported sidecar: {}{}", removed.error(),
                                           restored ? std::string() : restore_failure_suffix(restored.error())));
    }
    // The content found now, not the imported one, since a restored file must keep the later edit.
    // If it could not be read, only the link can restore it.
    std::optional<std::string> fallback;
    if (claimed && *claimed) fallback = (*claimed)->bytes;
    auto restored = restore_same_stem_sidecar(claim, path, fallback);
    if (!restored)
        return std::unexpected(
            fmt::format("Sidecar changed after import and was preserved at {}; restoring its original name failed: {}",
                        path_text(claim), restored.error()));
    // The old name is restored here, yet the call still fails, so the caller reports
    // imported_not_removed.
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return std::unexpected(std::string("Sidecar disappeared while it was being removed"));
    return std::unexpected(std::string("Sidecar changed after it was imported."));
}

}  // namespace mirrowdale::services::wd14_sidecar
