/*
 * Reads the watched paths of each open library and hands them one by one to the shell's callback.
 */
#include "services/watch/watched_assets.hpp"

#include "services/watch/log_target.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

// Every path of the library's watch_directories; rows without a text path are passed over.
db::Result<std::vector<std::string>> watched_paths(db::Connection& conn) {
    // SQLite can store any type in a column, so the type is tested before the value is read as
    // text.
    TRY(rows, db::query_all(conn, "SELECT path FROM watch_directories", [](db::Statement& st) {
            return st.column_type(0) == SQLITE_TEXT ? std::optional<std::string>(st.column_string(0)) : std::nullopt;
        }));
    return db::present_rows(std::move(rows));
}

}  // namespace

void allow_watched_directory_assets(const db::LibraryRegistry& libraries, const AllowAssetPath& allow_asset_path) {
    // Without a callback there is nobody to grant to, so no database is opened.
    if (!allow_asset_path) return;
    for (const auto& library : libraries.all_libraries()) {
        auto conn = library->pool.get();
        if (!conn) continue;
        // The paths are gathered into a vector first, so the query has finished before the first
        // callback runs.
        auto paths = watched_paths(conn->get());
        if (!paths) {
            util::log::warn(kLogTarget,
                            "[Watcher] The watched folders of library '{}' are not granted to the webview: {}",
                            library->name, paths.error());
            continue;
        }
        for (const auto& path : *paths) allow_asset_path(path);
    }
}

}  // namespace mirrowdale::services
