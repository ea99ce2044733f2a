/*
 * Keeps one process-wide table of the files waiting for another import, by library root and
 * directory, with the sentence to show for each. Noting, clearing and listing all take the same
 * mutex for their whole work on it. A directory has an entry only while some file of it waits.
 */
#include "services/import/import_retries.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "db/error_kind.hpp"
#include "services/import/scan_refusals.hpp"

namespace mirrowdale::services {

namespace {

using Key = std::pair<std::string, std::int64_t>;  // the library's root and the directory

struct Waiting {
    std::mutex mutex;
    std::map<Key, std::map<std::string, std::string>> files;  // by path, in name order
};

Waiting& waiting() {
    // Never destroyed: the watcher's lane may still note a file while the process ends.
    static auto* held = new Waiting();
    return *held;
}

// Evens out the spelling only, so `/a/./b` and `/a/b` are one key; the disk is not asked and links
// are not resolved.
Key key_of(const std::filesystem::path& library_root, std::int64_t directory_id) {
    return {library_root.lexically_normal().string(), directory_id};
}

// The character after the folder's name must be a separator: `/a/b/c.jpg` lies below `/a/b`,
// `/a/bc.jpg` does not, nor does `/a/b` itself. `folder` must not be empty, as its last character
// is read.
bool lies_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

std::string retry_reason(const std::string& error) {
    switch (db::error_kind(error)) {
        case db::ErrorKind::Full:
            return "The disk is full; the file is imported once there is space";
        case db::ErrorKind::Io:
            return "The disk could not be read or written; the import is tried again";
        case db::ErrorKind::Busy:
            return "The database is busy; the import is tried again";
        default:
            return "The import is tried again";
    }
}

void note_import_retry(const std::filesystem::path& library_root, std::int64_t directory_id, const std::string& path,
                       std::string reason) {
    auto& held = waiting();
    std::lock_guard lock(held.mutex);
    // A path noted again keeps one entry with the latest reason, so the count does not grow with
    // each failed try.
    held.files[key_of(library_root, directory_id)][path] = std::move(reason);
}

void clear_import_retry(const std::filesystem::path& library_root, std::int64_t directory_id, const std::string& path,
                        bool below) {
    auto& held = waiting();
    std::lock_guard lock(held.mutex);
    auto found = held.files.find(key_of(library_root, directory_id));
    if (found == held.files.end()) return;
    auto& files = found->second;
    // Erased by itself because `lies_below` leaves out the folder's own path.
    files.erase(path);
    if (below) std::erase_if(files, [&](const auto& entry) { return lies_below(entry.first, path); });
    // Comes last, since it destroys the map `files` refers to.
    if (files.empty()) held.files.erase(found);
}

util::json import_retries_json(const std::filesystem::path& library_root, std::int64_t directory_id) {
    util::json answer{{"count", 0}, {"files", util::json::array()}};
    auto& held = waiting();
    std::lock_guard lock(held.mutex);
    auto found = held.files.find(key_of(library_root, directory_id));
    if (found == held.files.end()) return answer;
    // Counts every waiting file, so it can exceed the length of the list, which stops at the limit
    // below.
    answer["count"] = found->second.size();
    for (const auto& [path, reason] : found->second) {
        if (answer["files"].size() >= kKeptScanRefusals) break;
        answer["files"].push_back({{"path", path}, {"reason", reason}});
    }
    return answer;
}

}  // namespace mirrowdale::services
