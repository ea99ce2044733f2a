#pragma once
// The plan of a WD14 operation: the media of the selected watched directories, each validated on
// disk, grouped by the sidecar file they would read or write. Two media share a group when their
// sidecars name one file: same parent directory (device and inode, so two spellings of one folder
// meet) and same file name, with A to Z folded on a folder whose file system ignores case. Nothing
// in a database changes; the only trace on disk is the short-lived probe file of the case test.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/registry.hpp"
#include "services/wd14_sidecar/sidecar_files.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::wd14_sidecar {

inline constexpr std::size_t kMaxLibraryDirectories = 1000;
inline constexpr std::size_t kMaxMediaCandidates = 50'000;

struct DirectorySelection {
    std::string library_id;
    std::int64_t directory_id = 0;
    bool operator==(const DirectorySelection&) const = default;
};

struct SidecarGroup {
    std::filesystem::path sidecar_path;
    std::vector<MediaTarget> targets;
    std::vector<std::string> errors;
};

struct SidecarPlan {
    // By group key, in ascending byte order: the order in which groups are handled.
    std::map<std::string, SidecarGroup> groups;
    std::uint64_t media_candidates = 0;
};

// Whether a folder's file system ignores the case of names (true) or the system's error.
using CaseProbe = std::function<std::expected<bool, std::string>(const std::filesystem::path& directory)>;

// The file system's own answer where it has one (FAT, exFAT, NTFS; the casefold flag on ext4 and
// F2FS), else an experiment with a hidden probe file that is removed on every way out.
std::expected<bool, std::string> probe_case_insensitive(const std::filesystem::path& directory);

// Refusals end the whole call (unknown library 404, limits 400, ...); problems of single media are
// written into their group's errors instead.
util::ApiResult<SidecarPlan> collect_sidecar_groups(const db::LibraryRegistry& libraries,
                                                    const std::vector<DirectorySelection>& selections,
                                                    const CaseProbe& probe = probe_case_insensitive);

// "/m/a.jpg" → "/m/a.txt"; a leading dot is not an extension ("/m/.a" → "/m/.a.txt").
std::filesystem::path sidecar_path_for(const std::filesystem::path& media);

// A failure to open a directory's database as an internal error carrying its text.
util::ApiError api_internal_error_from_boxed(std::string error);

}  // namespace mirrowdale::services::wd14_sidecar
