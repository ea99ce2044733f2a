/*
 * Finds which content hashes an image still names and deletes the thumbnails of the others.
 * `content_hashes_in_use` asks each directory database and then `library.db`, gathering hits in
 * one set that `collect_used` both fills and consults. Removal relies on that set, so doubt has to
 * enlarge it, not shrink it.
 */
#include "services/import/thumbnail_use.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "services/import/importer.hpp"

namespace mirrowdale::services {

namespace {

namespace fs = std::filesystem;

// Without the create flag a missing database fails to open; created empty, it would not count as
// unreadable.
constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// Adds to `used` the hashes of `wanted` that the database's images name; false when it could not
// be read to the end.
bool collect_used(const fs::path& database, const std::vector<std::string>& wanted,
                  std::unordered_set<std::string>& used) {
    auto connection = db::Connection::open(database, kReadOnly);
    if (!connection) return false;
    (void)connection->exec("PRAGMA busy_timeout = 2000");
    auto s = connection->prepare("SELECT 1 FROM images WHERE file_hash = ?1 LIMIT 1");
    if (!s) return false;
    for (const auto& hash : wanted) {
        // Found in an earlier database, so no further query is needed.
        if (used.contains(hash)) continue;
        // SQLite refuses a new binding on a stepped statement until it is reset.
        s->reset();
        if (!s->bind(1, std::string_view(hash))) return false;
        auto row = s->step();
        if (!row) return false;
        if (*row) used.insert(hash);
    }
    return true;
}

}  // namespace

std::unordered_set<std::string> content_hashes_in_use(const db::Library& library,
                                                      const std::vector<std::string>& hashes) {
    std::unordered_set<std::string> used;
    if (hashes.empty()) return used;
    const auto& folder = library.directory_dbs.directories_folder();
    std::vector<fs::path> databases;
    for (auto id : db::list_directory_db_ids(folder)) databases.push_back(folder / fmt::format("{}.db", id));
    databases.push_back(library.root / "library.db");
    for (const auto& database : databases) {
        // Hits gathered so far are dropped and all the hashes returned, so the caller deletes
        // nothing.
        if (!collect_used(database, hashes, used)) return {hashes.begin(), hashes.end()};
        // An early exit only: with a repeated hash the set stays smaller than the list and the
        // remaining databases are read too, with the same result.
        if (used.size() == hashes.size()) break;
    }
    return used;
}

std::size_t remove_unused_thumbnails(const db::Library& library, const std::vector<std::string>& hashes) {
    auto used = content_hashes_in_use(library, hashes);
    std::size_t removed = 0;
    for (const auto& hash : hashes) {
        if (used.contains(hash)) continue;
        std::error_code ec;
        // `remove` answers false for a file that was not there, so the count holds only real
        // deletions.
        if (fs::remove(thumbnail_path(library, hash), ec) && !ec) ++removed;
        used.insert(hash);  // a hash given twice is removed once
    }
    return removed;
}

std::size_t remove_unused_thumbnail(const db::Library& library, std::string_view hash) {
    return remove_unused_thumbnails(library, {std::string(hash)});
}

}  // namespace mirrowdale::services
