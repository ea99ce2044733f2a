/*
 * Adds a folder to a library as a watched directory. The handler checks the body and the caller,
 * then create_blocking resolves the path, turns down unsuitable or already watched folders,
 * inserts the row, prepares the directory's own database and queues the first scan. The row has to
 * come first, because its id names the database file and goes into the scan task. A failure after
 * the insert is taken back by undo_creation. Only after a successful creation does the handler set
 * up the watch and allow the asset path.
 */
#include "routes/directories/create.hpp"

#include <system_error>

#include "db/watch_directories.hpp"
#include "db/watched_path.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/log_target.hpp"
#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/import/root_containment.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/directory_watcher.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "services/watch/watch_refresh.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

// Defaulted members may be left out; request_from then fills in the same values as the
// initialisers of CreateRequest.
const util::Record DIRECTORY_CREATE{"DirectoryCreate",
                                    {{"path", FieldKind::String},
                                     {"name", FieldKind::String, Presence::Optional},
                                     {"recursive", FieldKind::Boolean, Presence::Defaulted},
                                     {"auto_tag", FieldKind::Boolean, Presence::Defaulted},
                                     {"auto_age_detect", FieldKind::Boolean, Presence::Defaulted},
                                     {"library_id", FieldKind::String, Presence::Optional}}};

struct CreateRequest {
    std::string path;  // as sent
    std::optional<std::string> name;
    bool recursive = true;
    bool auto_tag = true;
    bool auto_age_detect = false;
    std::optional<std::string> library_id;
};

// What the handler still needs once the blocking work is done. The path is the resolved text that
// was stored, not the one sent, and the library goes on to the watcher.
struct Created {
    std::int64_t id = 0;
    std::string path;
    std::string name;
    db::LibraryRef library;
};

CreateRequest request_from(const json& body) {
    CreateRequest r;
    r.path = body.at("path").get<std::string>();
    if (body.contains("name")) r.name = body["name"].get<std::string>();
    r.recursive = body.value("recursive", true);
    r.auto_tag = body.value("auto_tag", true);
    r.auto_age_detect = body.value("auto_age_detect", false);
    if (body.contains("library_id")) r.library_id = body["library_id"].get<std::string>();
    return r;
}

}  // namespace

// The folders that must never become watched directories: the root, each open library's data
// folder with everything inside it, and every folder that holds one of them.
std::optional<ApiError> refused_place(const state::AppState& state, const fs::path& canonical, const std::string& sent) {
    std::vector<fs::path> data_folders;
    auto add_resolved = [&](const fs::path& folder) {
        std::error_code ec;
        // Links are followed here as they were for the requested folder, so both sides are
        // compared in the same form. Unlike canonical, this call also accepts a folder whose last
        // parts do not exist.
        auto real = fs::weakly_canonical(folder, ec);
        if (!ec) data_folders.push_back(std::move(real));
    };
    add_resolved(state->data_dir);
    if (state->libraries) {
        for (const auto& library : state->libraries->all_libraries()) add_resolved(library->root);
    }
    auto reason = db::unwatchable_folder(canonical, data_folders);
    // A folder that passes the data folder rules must still pass refused_watch_root, whose own
    // text becomes the message.
    if (!reason) {
        if (auto refused = services::refused_watch_root(canonical.string())) return ApiError::bad_request(*refused);
        return std::nullopt;
    }
    // With a data folder /srv/app/data, the folder /srv/app/data/x is refused as inside it and
    // /srv/app as holding it.
    switch (*reason) {
        case db::UnwatchableFolder::Root:
            return ApiError::bad_request(fmt::format("Cannot watch the root directory: {}", sent));
        case db::UnwatchableFolder::InsideDataFolder:
            return ApiError::bad_request(
                fmt::format("Cannot watch a library's data directory or a folder inside it: {}", sent));
        case db::UnwatchableFolder::HoldsDataFolder:
            return ApiError::bad_request(
                fmt::format("Cannot watch a folder that contains a library's data directory: {}", sent));
    }
    return std::nullopt;
}

namespace {

// For /mnt/Photos this gives "Photos". A last part that is not valid UTF-8 becomes "Unknown",
// because the name is stored and sent back as JSON text.
std::string derived_name(const fs::path& canonical) {
    auto last = canonical.filename().string();
    if (last.empty() || !services::is_valid_utf8(last)) return "Unknown";
    return last;
}

// Whether any open library already has a row with exactly this path text.  A library that cannot
// be asked is passed over.
bool already_watched(const state::AppState& state, const std::string& path_text) {
    for (const auto& library : state->libraries->all_libraries()) {
        auto connection = library->pool.get();
        if (!connection) continue;
        // Only the same text counts: with /media/a watched, /media and /media/a/b still pass this
        // check.
        if (auto watched = db::path_is_watched(connection->get(), path_text); watched && *watched) return true;
    }
    return false;
}

ApiResult<std::int64_t> insert_row(const db::Library& library, const CreateRequest& r, const std::string& path_text,
                                   const std::string& name) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    const std::string created_at = util::to_rfc3339(std::chrono::system_clock::now());
    TRY_DB(id, db::insert_watch_directory(connection.get(),
                                          {path_text, name, r.recursive, r.auto_tag, r.auto_age_detect, created_at}));
    return id;
}

// The directory's own database, ready: opened (and created) through the cache, then its schema
// and migrations once more, which leave a prepared database unchanged.
ApiResult<void> prepare_directory_db(const db::Library& library, std::int64_t id) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, id), ApiError::internal);
    TRY_WITH(connection, pool.get(), util::pool_error);
    TRY_DB_OK(connection.get().exec(db::directory_schema_sql()));
    TRY_DB_OK(db::run_migrations(connection.get(), db::directory_migrations()));
    return {};
}

// Takes back the row and, when this request made it, the directory's database file.
void undo_creation(const db::Library& library, std::int64_t id, bool remove_database, const std::string& path_text) {
    // The row and the database are taken back independently, so a row that cannot be deleted does
    // not keep the file from being removed. Failures are only logged, as the caller already
    // returns the error that led here.
    bool row_removed = false;
    if (auto connection = library.pool.get())
        row_removed = db::delete_watch_directory(connection->get(), id).has_value();
    if (!row_removed) {
        util::log::error(kLogTarget, "[Directories] Could not take back directory {} ('{}') after a failed creation", id,
                         util::escape_log_text(path_text));
    }
    // A database file that was there before this request is left alone.
    if (!remove_database) return;
    if (auto removed = library.directory_dbs.remove(id); !removed) {
        util::log::error(kLogTarget, "[Directories] Could not remove the database of directory {}: {}", id,
                         util::escape_log_text(removed.error()));
    }
}

// The checks that can refuse a folder run before insert_row, so a refusal leaves nothing to take
// back.
ApiResult<Created> create_blocking(const state::AppState& state, const CreateRequest& r) {
    std::error_code ec;
    // Links and dots are resolved so that one folder has one text: if /mnt/pics links to
    // /data/pics, both requests end as /data/pics and the second is found as a duplicate.
    fs::path canonical = fs::canonical(fs::path(r.path), ec);
    if (ec) return std::unexpected(ApiError::bad_request(fmt::format("Path does not exist: {}", r.path)));
    if (!fs::is_directory(canonical, ec) || ec)
        return std::unexpected(ApiError::bad_request(fmt::format("Path is not a directory: {}", r.path)));
    if (auto refusal = refused_place(state, canonical, r.path)) return std::unexpected(std::move(*refusal));
    TRY(library, select_request_library(state, r.library_id));

    // This text, not the path as sent, is compared, stored, queued and answered.
    std::string path_text = services::lossy_path_text(canonical.native());
    // A name that was sent is used unchanged, even an empty one.
    std::string name = r.name ? *r.name : derived_name(canonical);
    if (already_watched(state, path_text)) return std::unexpected(ApiError::bad_request("Directory already added"));

    TRY(id, insert_row(*library, r, path_text, name));
    // For id 7 this is 7.db in the library's directories folder.
    fs::path database_file = library->directory_dbs.directories_folder() / fmt::format("{}.db", id);
    // Has to be asked before prepare_directory_db creates the file, since the answer decides
    // whether undo_creation may delete it. The link itself is looked at, so a dangling link also
    // counts as present.
    bool database_was_there = fs::exists(fs::symlink_status(database_file, ec));

    // The steps are grouped in a closure so that an early return from any TRY lands in the one
    // place below that undoes the creation.
    auto finish = [&]() -> ApiResult<void> {
        TRY_OK(prepare_directory_db(*library, id));
        // Where the folder lies now: a later look tells an unplugged drive by its device.
        services::record_root_device(*library, id);
        json payload{{"directory_id", id},
                     {"directory_path", path_text},
                     {"library_id", library->uuid},
                     {"recursive", r.recursive},
                     {"fast_import", true}};
        // Queued last, when the row and the database are ready for the scan. No step that can fail
        // follows in this closure, so a queued scan does not lose its directory to the undo.
        TRY_OK(state::enqueue_task(state, services::task_queue::TaskType::ScanDirectory, payload,
                                   services::task_queue::priority::kDirectoryScan));
        return {};
    };
    if (auto finished = finish(); !finished) {
        undo_creation(*library, id, !database_was_there, path_text);
        return std::unexpected(finished.error());
    }
    // Added by hand: a parent folder it was removed from may hold it again.
    services::forget_removed_subfolder(*library, path_text);
    return Created{id, std::move(path_text), std::move(name), library};
}

// Runs on the blocking pool: adding a watch walks the folder.
void watch_new_directory(std::shared_ptr<services::DirectoryWatcher> watcher, Created created, bool recursive) {
    services::try_watch_directory(*watcher, created.id, created.path, recursive, created.library);
}

}  // namespace

boost::asio::awaitable<http::Response> create_directory(http::Request& req, state::AppState& state) {
    auto body = read_record(req, DIRECTORY_CREATE);
    if (!body) co_return std::move(body.error());
    // Asked before the path is looked up on disk, so a refused caller gets no answer about which
    // folders exist.
    if (auto refused = routes::host_path_refusal(req, state)) co_return server::api_error_response(*refused);
    CreateRequest request = request_from(*body);

    // The request is copied rather than moved, because its recursive flag is read again for the
    // watch.
    auto work = [state, request] { return create_blocking(state, request); };
    auto joined = co_await util::blocking(std::move(work));
    // The outer failure means the closure itself did not complete, for example because it threw;
    // the inner one is an error that create_blocking returned.
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    if (!*joined) co_return server::api_error_response(std::move(joined->error()));
    Created created = std::move(**joined);

    // Without a watcher the directory is still added. The outcome of the watch is dropped too: the
    // row and the queued scan stand either way, though the answer waits for the attempt.
    if (auto watcher = state->directory_watcher.get()) {
        // Setting up a watch walks the folder: file-system work, so it goes to the blocking pool.
        auto watch = [watcher, created, recursive = request.recursive] { watch_new_directory(watcher, created, recursive); };
        (void)co_await util::blocking(std::move(watch));
    }
    // Takes the resolved path, the same one the answer reports.
    state::allow_asset_path(state, created.path);
    co_return server::json_result_response(json{{"id", created.id},
                                                {"message", "Directory added, initial scan queued"},
                                                {"name", created.name},
                                                {"path", created.path}});
}

}  // namespace mirrowdale::routes::directories
