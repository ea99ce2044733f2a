#pragma once
// Keeping a watched directory's files inside the directory. A file belongs to a directory only
// when the path it resolves to (every symbolic link followed) lies inside the directory's own
// resolved root: a link `passwd.jpg -> /etc/passwd`, or a folder link that leads out of the tree,
// is never imported, watched or served, while links that stay inside the root work as before.
//
// It also tells which folders may not be watched at all: the kernel's pseudo file systems (told
// by their file system type, wherever they are mounted) and the system's own folders.
//
// Everything blocks on the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/library.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services {

// The root with every link resolved, or nothing when it cannot be resolved (it is away).
std::optional<std::string> canonical_root(const std::string& root);

// Whether `path` resolves to a file or folder strictly inside `canonical` (a result of
// `canonical_root`). A path that cannot be resolved is not inside.
bool resolves_inside(const std::string& path, const std::string& canonical);

// The watched root of a directory as recorded in the library, nothing when there is no such row
// or its path is null, or the error that kept it from being read.
util::ApiResult<std::optional<std::string>> directory_root_path(const db::Library& library, std::int64_t directory_id);

// The paths among `paths` that do not lead out of the directory's root, in their order: those
// that resolve inside it, and those that do not resolve at all (a file that is gone or on a drive
// that is away, which callers tell apart themselves). All of them when the root cannot be
// resolved, since then nothing below it can be read. A library that cannot be read answers its
// error, never the paths unchecked.
util::ApiResult<std::vector<std::string>> paths_inside_directory(const db::Library& library, std::int64_t directory_id,
                                                                 const std::vector<std::string>& paths);

// Why a folder may not be a watched root, or nothing when it may: a pseudo file system
// ("... is a system file system (proc) and cannot be watched") or a system folder ("... is a
// system folder and cannot be watched"). `path` is resolved first.
std::optional<std::string> refused_watch_root(const std::string& path);

}  // namespace mirrowdale::services
