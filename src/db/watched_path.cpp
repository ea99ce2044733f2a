/*
 * Decides whether a path may be used by comparing fully resolved paths component by component. The
 * check resolves the given path once, then goes through the libraries, loads each one's watched
 * folders, resolves them in turn and stops at the first that contains the path. A library whose
 * folders cannot be read ends the search with an error, even if a later one would have matched.
 * The test for unwatchable folders uses the same containment rule in both directions.
 */
#include "db/watched_path.hpp"
#include "util/try.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace mirrowdale::db {

namespace fs = std::filesystem;

namespace {

// What realpath(3) makes of it: absolute, every link, "." and ".." resolved; it must exist.
std::optional<fs::path> resolve(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

WatchedPathError internal(std::string message) {
    return {WatchedPathError::Kind::Internal, std::move(message)};
}

struct WatchedDirectory {
    std::int64_t id;
    std::string path;
};

std::expected<std::vector<WatchedDirectory>, WatchedPathError> watched_directories(const Library& library) {
    auto connection = library.pool.get();
    if (!connection) return std::unexpected(internal(fmt::format("Connection pool error: {}", connection.error())));
    auto statement = (*connection)->prepare("SELECT id, path FROM watch_directories");
    if (!statement) return std::unexpected(internal(fmt::format("Failed to query watch directories: {}", statement.error())));
    std::vector<WatchedDirectory> directories;
    for (;;) {
        auto row = statement->step();
        // The rows read so far are dropped on an error: a partial list could turn a permitted path
        // into a Forbidden one.
        if (!row) return std::unexpected(internal(fmt::format("Failed to read watch directories: {}", row.error())));
        if (!*row) break;
        // SQLite does not bind a value to its column's declared type; a row whose path is not text
        // is skipped.
        if (statement->column_type(1) == SQLITE_TEXT)
            directories.push_back({statement->column_int64(0), statement->column_string(1)});
    }
    return directories;
}

}  // namespace

// Comparing components keeps "/media/films2" out of "/media/films", which a plain string prefix
// would let in. "/media/films/a.mkv" matches "/", "media" and "films" and is inside.
bool path_lies_inside(const fs::path& file, const fs::path& dir) {
    auto f = file.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
        // A trailing separator shows up as an empty last component; it adds nothing.
        if (d->empty() && std::next(d) == dir.end()) break;
        if (f == file.end() || f->native() != d->native()) return false;
    }
    return true;
}

std::optional<UnwatchableFolder> unwatchable_folder(const fs::path& folder, std::span<const fs::path> data_folders) {
    // Tested first, because the loop would report the root as HoldsDataFolder, or let it pass when
    // there are no data folders.
    if (folder == folder.root_path()) return UnwatchableFolder::Root;
    for (const auto& data : data_folders) {
        // With data folder "/srv/data", both "/srv/data" and "/srv/data/thumbs" are caught here,
        // so the next test is left with true ancestors such as "/srv".
        if (path_lies_inside(folder, data)) return UnwatchableFolder::InsideDataFolder;
        if (path_lies_inside(data, folder)) return UnwatchableFolder::HoldsDataFolder;
    }
    return std::nullopt;
}

std::expected<fs::path, WatchedPathError> check_path_in_watched_directory(const LibraryRegistry& registry,
                                                                          std::string_view path,
                                                                          const WatchedDirectoryFilter& counts) {
    auto resolved = resolve(std::string(path));
    if (!resolved) return std::unexpected(WatchedPathError{WatchedPathError::Kind::InvalidPath, "Invalid file path"});

    for (const auto& library : registry.all_libraries()) {
        // The connection goes back before any directory is resolved: resolving a folder on a
        // drive that hangs must not hold a connection of the library hostage.
        TRY(directories, watched_directories(*library));
        for (const auto& directory : directories) {
            // The filter comes before resolving, so folders that do not count for this client cost
            // no disk access.
            if (counts && !counts(*library, directory.id)) continue;
            // The stored path may itself run through links, so it is resolved as well. A folder
            // that does not resolve, such as one that no longer exists, is passed over and the
            // search goes on.
            auto resolved_dir = resolve(directory.path);
            if (resolved_dir && path_lies_inside(*resolved, *resolved_dir)) return *resolved;
        }
    }
    return std::unexpected(
        WatchedPathError{WatchedPathError::Kind::Forbidden, "Path is not within a watched directory"});
}

}  // namespace mirrowdale::db
