// POST /api/directories/dedup: removes watched directories that repeat a path.  First across the
// open libraries: the library earliest in the registry's order (the primary library always) keeps
// the path, the others lose their row.  Then within each library: the row with the lowest id
// keeps it.  Paths match as exact text only.
//
// Each removal deletes the row first and only then the directory's database, its watch and its
// waiting tasks, and `removed` counts only rows that were really deleted: a row whose deletion
// failed keeps its database and is reported in `failed`.

#include <map>
#include <string>
#include <vector>

#include "db/directory_db.hpp"
#include "db/watch_directories.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/prelude.hpp"
#include "services/watch/watch_refresh.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

constexpr std::string_view kDedupLogTarget = "mirrowdale_lib::routes::directories::dedup";

struct Occurrence {
    db::LibraryRef library;
    std::int64_t id = 0;
    std::size_t rank = 0;
};

ApiResult<std::vector<std::pair<std::string, std::int64_t>>> read_directory_paths(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(rows, db::watch_directory_paths(connection.get()));
    return rows;
}

// Deletes the row, then what hangs off it.  False when the row could not be deleted.
bool remove_directory(const state::AppState& state, const db::LibraryRef& library, std::int64_t id) {
    {
        auto connection = library->pool.get();
        if (!connection) return false;
        if (!db::delete_watch_directory(connection->get(), id)) return false;
    }
    if (auto watcher = state->directory_watcher.get())
        services::unwatch_directory(*watcher->watches(), {library->uuid, id});
    cancel_waiting_tasks(state, *library, {id});
    if (auto deleted = db::retire_directory_database(library->directory_dbs, id); !deleted)
        util::log::warn(kDedupLogTarget, "[Dedup] Could not delete the database of directory {}: {}", id,
                        util::escape_log_text(deleted.error()));
    return true;
}

// Ids of the later rows of each repeated path in one library, lowest id kept.
ApiResult<std::vector<std::int64_t>> repeated_rows(const db::Library& library) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(later, db::later_repeated_directories(connection.get()));
    return later;
}

ApiResult<json> dedup_blocking(const state::AppState& state,
                               const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    auto libraries = state->libraries->all_libraries();
    std::map<std::string, std::vector<Occurrence>> index;
    // A client removes only rows it may see: a directory hidden from it is left as it is.
    std::vector<state::DirectoryVisibility> visible;
    for (std::size_t rank = 0; rank < libraries.size(); ++rank) {
        TRY(seen, visible_directories(state, peer, *libraries[rank]));
        visible.push_back(std::move(seen));
        TRY(rows, read_directory_paths(*libraries[rank]));
        for (auto& [path, id] : rows) index[path].push_back({libraries[rank], id, rank});
    }
    std::int64_t removed = 0, failed = 0;
    auto remove = [&](const db::LibraryRef& library, std::int64_t id, const std::string& path, std::string_view kind) {
        if (remove_directory(state, library, id)) {
            ++removed;
            util::log::info(kDedupLogTarget, "[Dedup] Removed {} duplicate: {} (id {} from lib {})", kind,
                            util::escape_log_text(path), id, library->uuid);
        } else {
            ++failed;
            util::log::warn(kDedupLogTarget, "[Dedup] Could not remove duplicate {} (id {} from lib {})",
                            util::escape_log_text(path), id, library->uuid);
        }
    };
    for (const auto& [path, occurrences] : index) {
        if (occurrences.size() < 2) continue;
        std::size_t keeping = occurrences.front().rank;
        for (const auto& o : occurrences) keeping = std::min(keeping, o.rank);
        for (const auto& o : occurrences)
            if (o.rank != keeping && visible[o.rank].admits(o.id)) remove(o.library, o.id, path, "cross-library");
    }
    for (std::size_t rank = 0; rank < libraries.size(); ++rank) {
        TRY(later, repeated_rows(*libraries[rank]));
        for (auto id : later)
            if (visible[rank].admits(id)) remove(libraries[rank], id, fmt::format("directory {}", id), "in-library");
    }
    if (removed > 0)
        if (auto watcher = state->directory_watcher.get()) services::refresh_watches(*watcher);
    json answer{{"message", fmt::format("Removed {} duplicate directories", removed)}, {"removed", removed}};
    if (failed > 0) answer["failed"] = failed;
    return answer;
}

}  // namespace

asio::awaitable<http::Response> dedup_directories(http::Request& req, state::AppState& state) {
    auto work = [state, peer = req.peer] { return dedup_blocking(state, peer); };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
