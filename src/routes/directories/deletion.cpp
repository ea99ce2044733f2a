// DELETE /api/directories/{directory_id}?keep_images= and POST /api/directories/bulk-delete:
// removes watched directories from a library.  Media files on disk are never touched.
//
// The order keeps every failure whole: the directories' images are counted and their hashes and
// tag shares read first; then the rows go and the tag counts drop in one transaction (nothing is
// half-removed if it fails); only then are the watches dropped, the directories' databases
// deleted, their waiting and running tasks cancelled and the thumbnails no other directory still
// shows removed.  An id without a row or a database opens nothing and creates nothing.

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "db/directory_records.hpp"
#include "db/transaction.hpp"
#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/prelude.hpp"
#include "server/query_fields.hpp"
#include "services/import/scan_refusals.hpp"
#include "services/media/thumbnails.hpp"
#include "services/task_queue/cancel.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "services/watch/watch_refresh.hpp"
#include "state/lookups.hpp"
#include "state/task_queue_access.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kBulkDeleteRequest{"BulkDeleteRequest",
                                      {{"directory_ids", FieldKind::Array, Presence::Required, FieldKind::Integer},
                                       {"keep_images", FieldKind::Boolean, Presence::Defaulted},
                                       {"library_id", FieldKind::String, Presence::Optional}}};

struct Gathered {
    std::int64_t image_count = 0;
    bool images_removed = false;
    std::vector<std::string> hashes;
    std::map<std::int64_t, std::int64_t> tag_uses;
};

// A directory whose database cannot be opened still goes, with nothing gathered from it; one that
// opens but cannot be read, or fails part-way, stops the removal before anything is changed.
ApiResult<void> gather(const db::Library& library, std::int64_t id, bool keep_images, Gathered& into) {
    if (!state::directory_db_exists(library.directory_dbs.directories_folder(), id)) return {};
    auto pool = db::get_directory_db(library.directory_dbs, id);
    if (!pool) return {};
    auto connection = pool->get();
    if (!connection) return {};
    auto& c = connection->get();
    TRY_DB(count, db::count_images(c));
    into.image_count += count;
    if (keep_images) return {};
    TRY_DB(hashes, db::image_file_hashes(c));
    TRY_DB(uses, db::tag_uses(c));
    into.hashes.insert(into.hashes.end(), hashes.begin(), hashes.end());
    for (auto [tag, images] : uses) into.tag_uses[tag] += images;
    into.images_removed = true;
    return {};
}

// Answers the ids whose rows were there. `one_named`: a single directory was named, and its row
// must be there: without one the transaction is left uncommitted and the answer is not found.
ApiResult<std::vector<std::int64_t>> remove_rows(db::Connection& c, const std::vector<std::int64_t>& ids,
                                                 const Gathered& gathered, bool one_named) {
    TRY_DB(tx, db::Transaction::begin(c));
    std::vector<std::int64_t> removed;
    for (auto id : ids) {
        TRY_DB(ran, db::delete_watch_directory(c, id));
        if (ran > 0) removed.push_back(id);
    }
    if (one_named && removed.empty()) return std::unexpected(ApiError::not_found("Directory not found"));
    for (auto [tag, uses] : gathered.tag_uses) TRY_DB_OK(db::lower_tag_count(c, tag, uses));
    TRY_DB_OK(tx.commit());
    return removed;
}

}  // namespace

void cancel_waiting_tasks(const state::AppState& state, const db::Library& library, const std::vector<std::int64_t>& ids) {
    const auto context = state::task_queue_context(state);
    for (auto id : ids) (void)services::task_queue::cancel_directory_tasks(context, library.uuid, id);
}

namespace {

// The children of parent folders among the directories: (parent path, child path).
ApiResult<std::vector<db::ParentAndPath>> parent_children(db::Connection& c, const std::vector<std::int64_t>& ids) {
    std::vector<db::ParentAndPath> found;
    for (auto id : ids) {
        TRY_DB(row, db::parent_of_directory(c, id));
        if (row) found.push_back(std::move(*row));
    }
    return found;
}

ApiResult<> delete_directories(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                               const db::LibraryRef& library, std::vector<std::int64_t> ids, bool keep_images,
                               bool one_named) {
    // A directory hidden from the client is one that is not there: named alone it is not found,
    // in a list it is counted as an absent id is and nothing of it is touched.
    const std::size_t named = ids.size();
    {
        TRY(visible, visible_directories(state, peer, *library));
        std::erase_if(ids, [&](std::int64_t id) { return !visible.admits(id); });
    }
    if (one_named && ids.empty()) return std::unexpected(ApiError::not_found("Directory not found"));
    // One pooled connection at a time: the directories are read before library.db is taken, and
    // library.db is back before the thumbnails' hashes are looked up in every database.
    Gathered gathered;
    for (auto id : ids) TRY_OK(gather(*library, id, keep_images, gathered));
    std::vector<std::int64_t> had_rows;
    {
        TRY_WITH(connection, library->pool.get(), pool_error);
        // What the user removed from a parent folder stays removed: its polling must not add it
        // back. It is remembered before its row goes, so a pass in between never finds it unknown.
        TRY(children, parent_children(connection.get(), ids));
        for (const auto& [parent, child] : children) services::remember_removed_subfolder(*library, parent, child);
        auto removed = remove_rows(connection.get(), ids, gathered, one_named);
        if (!removed) {
            for (const auto& [parent, child] : children) services::forget_removed_subfolder(*library, child);
            return std::unexpected(removed.error());
        }
        had_rows = std::move(*removed);
    }

    if (auto watcher = state->directory_watcher.get())
        for (auto id : ids) services::unwatch_directory(*watcher->watches(), {library->uuid, id});
    // Their tasks end before their databases go, and a task that was running when they went finds
    // them removed instead of making them again.
    cancel_waiting_tasks(state, *library, ids);
    for (auto id : ids) {
        // Only an id that was a directory is retired: one never used may still be given out.
        const bool retire = std::find(had_rows.begin(), had_rows.end(), id) != had_rows.end();
        if (retire)
            (void)db::retire_directory_database(library->directory_dbs, id);
        else if (state::directory_db_exists(library->directory_dbs.directories_folder(), id))
            (void)db::delete_directory_database(library->directory_dbs, id);
        services::forget_root_device(*library, id);
        services::forget_scan_refusals(library->root, id);
    }
    std::error_code ec;
    for (const auto& hash : gathered.hashes) {
        // Thumbnails are shared by content: one that another directory still shows stays.
        auto held = state::library_has_file_hash(*library, hash);
        if (!held || *held) continue;
        std::filesystem::remove(library->root / "thumbnails" / services::thumbnail_file_name(hash), ec);
    }
    return json{{"deleted", named}, {"image_count", gathered.image_count}, {"images_removed", gathered.images_removed}};
}

asio::awaitable<http::Response> run_deletion(state::AppState& state, const http::Request& req,
                                             const db::LibraryRef& library, std::vector<std::int64_t> ids,
                                             bool keep_images, bool one_named = false) {
    if (ids.empty())
        co_return server::json_result_response(json{{"deleted", 0}, {"image_count", 0}, {"images_removed", false}});
    auto work = [state, peer = req.peer, library, ids = std::move(ids), keep_images, one_named] {
        return delete_directories(state, peer, library, ids, keep_images, one_named);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace

asio::awaitable<http::Response> delete_directory(http::Request& req, state::AppState& state) {
    auto directory_id = server::path_int(req, "directory_id");
    if (!directory_id) co_return std::move(directory_id.error());
    auto fields = server::QueryFields::read(req, {"library_id", "keep_images"});
    if (!fields) co_return std::move(fields.error());
    auto keep = fields->boolean("keep_images");
    if (!keep) co_return std::move(keep.error());
    auto library = select_request_library(state, fields->text("library_id"));
    if (!library) co_return server::api_error_response(std::move(library.error()));
    std::vector<std::int64_t> ids(1, *directory_id);
    co_return co_await run_deletion(state, req, *library, std::move(ids), keep->value_or(false), true);
}

asio::awaitable<http::Response> bulk_delete_directories(http::Request& req, state::AppState& state) {
    auto body = read_record(req, kBulkDeleteRequest);
    if (!body) co_return std::move(body.error());
    auto ids = (*body)["directory_ids"].get<std::vector<std::int64_t>>();
    const bool keep = body->value("keep_images", false);
    if (ids.empty()) co_return co_await run_deletion(state, req, state->libraries->primary(), std::move(ids), keep);
    std::optional<std::string> library_id;
    if (body->contains("library_id")) library_id = (*body)["library_id"].get<std::string>();
    auto library = select_request_library(state, library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    co_return co_await run_deletion(state, req, *library, std::move(ids), keep);
}

}  // namespace mirrowdale::routes::directories
