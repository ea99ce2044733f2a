#pragma once
// The gate for paths that clients hand in to be read, probed, played or passed to another program:
// a path passes only if it names an existing entry that lies, after every symbolic link is
// resolved, inside a watched directory of an open library.  Callers go on with the resolved path
// it answers, never with the text they were sent, so a link swapped afterwards cannot redirect
// them through a name that was checked.  Blocking: it reads every library's watched directories.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/registry.hpp"

namespace mirrowdale::db {

struct WatchedPathError {
    enum class Kind {
        InvalidPath,  // bad request: "Invalid file path"
        Internal,     // a library's database could not be read
        Forbidden,    // "Path is not within a watched directory"
    };
    Kind kind;
    std::string message;
};

// Which watched directories count for a client that may not see them all: the library and the
// directory's id; null counts every one.
using WatchedDirectoryFilter = std::function<bool(const Library& library, std::int64_t directory_id)>;

std::expected<std::filesystem::path, WatchedPathError> check_path_in_watched_directory(
    const LibraryRegistry& registry, std::string_view path, const WatchedDirectoryFilter& counts = nullptr);

// Whole components from the start, byte for byte; a directory lies inside itself.
bool path_lies_inside(const std::filesystem::path& resolved_file, const std::filesystem::path& resolved_dir);

// Why a folder may never become a watched directory.  Watching the root, a library's data folder
// or anything inside it, or a folder that holds a data folder further down would import the
// library's own thumbnails and databases as media.
enum class UnwatchableFolder {
    Root,
    InsideDataFolder,  // the data folder itself, or a folder inside it
    HoldsDataFolder,   // an ancestor of a data folder
};

// Both sides resolved (absolute, no links, no "." or ".."); nothing when the folder may be watched.
std::optional<UnwatchableFolder> unwatchable_folder(const std::filesystem::path& resolved_folder,
                                                    std::span<const std::filesystem::path> resolved_data_folders);

}  // namespace mirrowdale::db
