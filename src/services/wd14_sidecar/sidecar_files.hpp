#pragma once
// The file-level rules of WD14 tag files (sidecars: "photo.txt" beside "photo.jpg" listing its tags
// separated by commas). Other programs and the user may change the media folders at any moment, so
// a sidecar is opened without following symlinks and compared with its path, every path is made
// canonical and kept inside the registered directories, an export is written to a hidden temporary
// file relative to a directory handle checked against the one validated, and absorb claims a
// sidecar by renaming it before proving it unchanged and removing it. Nothing here touches a
// database. Failures answer the message that the operation's report shows.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::wd14_sidecar {

inline constexpr std::size_t kMaxSidecarBytes = 1'048'576;
inline constexpr std::size_t kMaxTagBytes = 1024;
inline constexpr std::size_t kMaxSidecarTags = 10'000;
inline constexpr std::string_view kLogTarget = "mirrowdale_lib::services::wd14_sidecar";

// Tag names in ascending byte order, each once.
using TagSet = std::set<std::string>;

// One media file of a sidecar group.
struct MediaTarget {
    std::string library_id;
    // The canonical media path when the media passed its checks, else the stored path (text form).
    std::string media_path;
    std::int64_t directory_id = 0;
    std::int64_t image_id = 0;
    // The canonical path of the watched directory; sidecar paths must stay under it.
    std::filesystem::path registered_root;
};

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct SidecarRead {
    std::string bytes;
    FileIdentity identity;
    bool operator==(const SidecarRead&) const = default;
};

// A failed system call as "{description} (os error {n})".
std::string os_error_text(int err);

// The path when its bytes are UTF-8, else "unix-bytes:" and two upper-case hex digits per byte.
std::string path_text(const std::filesystem::path& path);

// A sidecar read through a handle opened without following symlinks and without blocking (a FIFO
// named like the sidecar cannot stall the operation); nothing when no entry exists at the path.
std::expected<std::optional<SidecarRead>, std::string> read_sidecar_safely(const std::filesystem::path& path,
                                                                           std::span<const MediaTarget> targets);

// The distinct, trimmed, lower-cased names of a sidecar's text.
std::expected<TagSet, std::string> parse_sidecar_text(std::string_view bytes);

// "a, b\n" for {a, b}; the empty text for no names.
std::string format_wd14_text(const TagSet& names);

// The text that export writes for these names, once each name is known to read back as itself.
std::expected<std::string, std::string> check_export_text(const TagSet& names);

// Where an export may write: the identity of the verified parent directory.
std::expected<FileIdentity, std::string> check_export_sidecar_path(const std::filesystem::path& path,
                                                                   std::span<const MediaTarget> targets);

enum class WriteOutcome { Written, AlreadyExists };

// Writes the sidecar through a temporary file in a directory handle whose identity must equal
// `parent`: renamed over an existing sidecar with `overwrite`, otherwise hard-linked, which never
// replaces a name. The error is the system's text of the failed step.
std::expected<WriteOutcome, std::string> write_sidecar_atomically(const std::filesystem::path& path,
                                                                  std::string_view bytes, bool overwrite,
                                                                  FileIdentity parent);

// Removes a sidecar whose tags were applied, but only when it is still the file that was read;
// otherwise (or when removal fails) the sidecar is put back under its name.
std::expected<void, std::string> remove_absorbed_sidecar(const std::filesystem::path& path,
                                                         std::span<const MediaTarget> targets,
                                                         const SidecarRead& imported);

// Moves a claimed sidecar back to its same-stem name without ever replacing a file there; writes
// `bytes` there instead when linking is not possible.
std::expected<void, std::string> restore_same_stem_sidecar(const std::filesystem::path& aside,
                                                           const std::filesystem::path& same_stem,
                                                           const std::optional<std::string>& bytes);

std::string restore_failure_suffix(std::string_view error);

}  // namespace mirrowdale::services::wd14_sidecar
