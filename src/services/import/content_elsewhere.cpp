/*
 * Gathers the recorded paths of files under one content hash by asking the library's databases in
 * turn. The first call to paths_of builds the source list and later calls reuse it, so a database
 * added afterwards is not seen by the same object. Connections and failure marks live in that list
 * and change without a lock.
 */
#include "services/import/content_elsewhere.hpp"

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {

namespace {

constexpr std::string_view kElsewhereLog = "mirrowdale_lib::services::importer";
// Read-only opening never creates a missing file. NOMUTEX leaves out the connection's own lock, so
// two threads must not use one connection at once.
constexpr int kReadOnlyLook = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
// Enough to find one that can still be read; an image has rarely more files than this.
constexpr std::string_view kPathsOfHash =
    "SELECT f.original_path FROM images i JOIN image_files f ON f.image_id = i.id WHERE i.file_hash = ?1 "
    "ORDER BY f.id LIMIT 4";

}  // namespace

ContentElsewhere::ContentElsewhere(const db::Library& library, std::int64_t directory_id)
    : library_(library), directory_id_(directory_id) {}

void ContentElsewhere::open_sources() {
    auto& sources = sources_.emplace();
    const auto& folder = library_.directory_dbs.directories_folder();
    for (auto id : db::list_directory_db_ids(folder))
        if (id != directory_id_) sources.push_back(Source{folder / fmt::format("{}.db", id), std::nullopt, false});
    sources.push_back(Source{library_.root / "library.db", std::nullopt, false});
}

std::vector<std::string> ContentElsewhere::paths_of(const std::string& hash) {
    if (!sources_) open_sources();
    std::vector<std::string> paths;
    for (auto& source : *sources_) {
        if (source.unreadable) continue;
        if (!source.connection) {
            auto opened = db::Connection::open(source.database, kReadOnlyLook);
            if (!opened) {
                source.unreadable = true;
                continue;
            }
            (void)opened->exec("PRAGMA busy_timeout = 2000");
            source.connection.emplace(std::move(*opened));
        }
        // The lambda gives prepare, bind and step errors one exit. The statement is cached, so it
        // is reset after the last row and after a failed step alike.
        auto looked = [&]() -> db::Result<void> {
            auto statement = source.connection->cached(kPathsOfHash);
            if (!statement) return std::unexpected(statement.error());
            auto& s = **statement;
            if (auto bound = s.bind(1, std::string_view(hash)); !bound) return bound;
            for (;;) {
                auto row = s.step();
                if (!row) {
                    s.reset();
                    return std::unexpected(row.error());
                }
                if (!*row) break;
                paths.push_back(s.column_string(0));
            }
            s.reset();
            return {};
        }();
        // Paths already found before a failed step stay in the result. The mark is never cleared,
        // so this object does not ask the source again.
        if (!looked) {
            util::log::debug(kElsewhereLog, "[Importer] Not comparing with the files of {}: {}",
                             source.database.string(), looked.error());
            source.unreadable = true;
        }
    }
    return paths;
}

}  // namespace mirrowdale::services
