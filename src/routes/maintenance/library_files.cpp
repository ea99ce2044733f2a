// Routes under /api/library that act on the primary library's files:
//
// POST /api/library/import-file      imports one file into one watched directory
// POST /api/library/file-missing     drops the record of a file a client saw go
// POST /api/library/verify-files     queues a verification of every watched directory
// POST /api/library/regenerate-thumbnails[?directory_id=]   writes missing thumbnails
// POST /api/library/clean-missing    drops the records of files that are gone
//
// What they promise beyond the plain work:
// - import-file takes only a file that lies, after its links are resolved, inside the directory it
//   names (403 otherwise), and imports it under that resolved path;
// - file-missing refuses while the file is still there: a record is dropped only for a file gone;
// - clean-missing leaves a directory whose drive is away alone and names it in its answer;
// - a directory named by the client that has no database is no work: nothing is created for it;
// - a directory hidden from the client is answered as one that is not there, and left as it is;
// - removals write the directory's cached image counts again.

#include <system_error>
#include <vector>

#include "db/directory_counts.hpp"
#include "db/directory_db.hpp"
#include "db/maintenance_reads.hpp"
#include "db/watch_directories.hpp"
#include "db/watched_path.hpp"
#include "routes/maintenance/jobs.hpp"
#include "routes/maintenance/log_target.hpp"
#include "routes/prelude.hpp"
#include "server/joined_response.hpp"
#include "server/query_fields.hpp"
#include "services/import/importer.hpp"
#include "services/media/thumbnails.hpp"
#include "services/task_queue/task_types.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/lookups.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::maintenance {

namespace {

const util::Record kImportFileRequest{
    "ImportFileRequest",
    {{"file_path", FieldKind::String}, {"watch_directory_id", FieldKind::Integer, Presence::Optional}}};
const util::Record kFileMissingRequest{"FileMissingRequest", {{"file_path", FieldKind::String}}};

using Peer = std::optional<boost::asio::ip::tcp::endpoint>;

// The folder of a row of the primary library the client may see, resolved.
ApiResult<fs::path> directory_root(const state::AppState& state, const Peer& peer, const db::Library& library,
                                   std::int64_t directory_id) {
    TRY(visible, state::client_visible_directories(state, peer, library));
    if (!visible.admits(directory_id)) return std::unexpected(ApiError::not_found("Directory not found"));
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(path, db::watch_directory_path(connection.get(), directory_id));
    if (!path) return std::unexpected(ApiError::not_found("Directory not found"));
    fs::path root(*path);
    std::error_code ec;
    auto resolved = fs::weakly_canonical(root, ec);
    return ec ? root : resolved;
}

ApiResult<> import_single(const state::AppState& state, const Peer& peer, const std::string& sent,
                          std::int64_t directory_id) {
    const auto& library = *state->libraries->primary();
    TRY(root, directory_root(state, peer, library, directory_id));
    std::error_code ec;
    auto resolved = fs::weakly_canonical(fs::path(sent), ec);
    if (ec || !fs::path(sent).is_absolute() || !db::path_lies_inside(resolved, root) || resolved == root)
        return std::unexpected(ApiError::forbidden("Path is not within the watched directory"));
    services::ImportContext context{*state->events};
    context.main_library = &library;
    auto outcome = services::import_file(context, library, resolved.string(), directory_id, false);
    if (!outcome) return std::unexpected(ApiError::internal(outcome.error()));
    // A file whose content changed lost the tagger's tags of its earlier picture.
    if (outcome->retag && outcome->image_id) {
        const util::json payload{
            {"directory_id", directory_id}, {"image_id", *outcome->image_id}, {"library_id", library.uuid}};
        (void)state::enqueue_task(state, services::task_queue::TaskType::Tag, payload,
                                  services::task_queue::priority::kBackground, true, *outcome->image_id);
    }
    return services::import_outcome_json(*outcome);
}

ApiResult<> mark_missing(const state::AppState& state, const std::string& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)) && !ec)
        return std::unexpected(ApiError::bad_request("File still exists"));
    const auto& library = *state->libraries->primary();
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) continue;
        std::int64_t count = 0;
        {
            auto connection = pool->get();
            if (!connection) continue;
            // A directory whose records cannot be counted is passed over.
            auto counted = db::count_file_records(connection->get(), path);
            if (!counted) continue;
            count = *counted;
        }
        if (count == 0) continue;
        if (auto removed = services::remove_file_reference(library, path, id); !removed)
            return std::unexpected(ApiError::internal(removed.error()));
        db::recount_directory(library, id);
        return json{{"marked_missing", true}};
    }
    return json{{"marked_missing", false}, {"message", "File not found in any directory"}};
}

// One verification task per watched directory of the primary library.
ApiResult<> queue_verifications(const state::AppState& state) {
    const auto& library = *state->libraries->primary();
    std::vector<std::int64_t> ids;
    {
        TRY_WITH(connection, library.pool.get(), pool_error);
        TRY_DB(enabled, db::enabled_watch_directory_ids(connection.get()));
        ids = std::move(enabled);
    }
    json task_ids = json::array();
    for (auto id : ids) {
        json payload{{"directory_id", id}, {"library_id", library.uuid}};
        TRY(queued, state::enqueue_task(state, services::task_queue::TaskType::VerifyFiles, payload, 1));
        if (queued) task_ids.push_back(*queued);
    }
    return json{{"message", "File verification queued"},
                {"task_id", task_ids.empty() ? json(nullptr) : task_ids.front()},
                {"task_ids", std::move(task_ids)}};
}

bool is_video_path(const fs::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "mp4" || ext == "mov" || ext == "avi" || ext == "mkv" || ext == "webm";
}

ApiResult<> regenerate(const state::AppState& state, const Peer& peer, std::optional<std::int64_t> only) {
    const auto& library = *state->libraries->primary();
    std::error_code ec;
    fs::create_directories(library.root / "thumbnails", ec);
    const auto& folder = library.directory_dbs.directories_folder();
    std::vector<std::int64_t> ids;
    if (only) {
        TRY(visible, state::client_visible_directories(state, peer, library));
        if (visible.admits(*only) && state::directory_db_exists(folder, *only)) ids.push_back(*only);
    } else {
        ids = db::list_directory_db_ids(folder);
    }
    std::int64_t missing = 0, regenerated = 0, failed = 0;
    for (auto id : ids) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) continue;
        std::vector<db::ThumbnailSource> sources;
        {
            auto connection = pool->get();
            if (!connection) continue;
            TRY_DB(read, db::thumbnail_sources(connection->get()));
            sources = std::move(read);
        }
        for (const auto& [hash, path] : sources) {
            auto thumbnail = services::thumbnail_path(library, hash);
            if (fs::exists(fs::symlink_status(thumbnail, ec))) continue;
            ++missing;
            bool ok = is_video_path(path) ? services::generate_video_thumbnail(path, thumbnail, 400)
                                          : services::generate_image_thumbnail(path, thumbnail, 400);
            ++(ok ? regenerated : failed);
        }
    }
    return json{{"failed", failed}, {"missing", missing}, {"regenerated", regenerated}};
}

json clean_missing(const state::AppState& state) {
    const auto& library = *state->libraries->primary();
    std::int64_t removed = 0;
    json unreachable = json::array();
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto counts = services::clean_deleted_files(library, id);
        if (!counts) {
            util::log::error(kLogTarget, "[Maintenance] Clean failed for dir {}: Internal error: {}", id,
                             util::escape_log_text(counts.error()));
            continue;
        }
        if (counts->skipped_offline_root) unreachable.push_back(id);
        removed += static_cast<std::int64_t>(counts->removed);
        if (counts->removed > 0) db::recount_directory(library, id);
    }
    return json{{"message", fmt::format("Removed {} missing file references", removed)},
                {"removed", removed},
                {"unreachable_directories", std::move(unreachable)}};
}

boost::asio::awaitable<http::Response> import_single_file(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, kImportFileRequest);
    if (!body) co_return std::move(body.error());
    if (!body->contains("watch_directory_id"))
        co_return server::api_error_response(ApiError::bad_request("watch_directory_id required"));
    auto work = [state, peer = req.peer, path = (*body)["file_path"].get<std::string>(),
                 id = (*body)["watch_directory_id"].get<std::int64_t>()] {
        return import_single(state, peer, path, id);
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> check_file_missing(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, kFileMissingRequest);
    if (!body) co_return std::move(body.error());
    auto work = [state, path = (*body)["file_path"].get<std::string>()] { return mark_missing(state, path); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> queue_verify_files(http::Request&, state::AppState& state) {
    auto work = [state] { return queue_verifications(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> regenerate_thumbnails(http::Request& req, state::AppState& state) {
    auto fields = server::QueryFields::read(req, {"directory_id"});
    if (!fields) co_return std::move(fields.error());
    auto directory = fields->integer("directory_id");
    if (!directory) co_return std::move(directory.error());
    auto work = [state, peer = req.peer, only = *directory] { return regenerate(state, peer, only); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> clean_missing_files(http::Request&, state::AppState& state) {
    auto work = [state]() -> ApiResult<> { return clean_missing(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace

void register_library_file_routes(server::Router& router) {
    router.post("/api/library/import-file", import_single_file);
    router.post("/api/library/file-missing", check_file_missing);
    router.post("/api/library/verify-files", queue_verify_files);
    router.post("/api/library/regenerate-thumbnails", regenerate_thumbnails);
    router.post("/api/library/clean-missing", clean_missing_files);
}

}  // namespace mirrowdale::routes::maintenance
