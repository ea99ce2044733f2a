// Curation of single images: PATCH /api/images/{image_id}/favorite sets the favourite flag,
// POST /api/images/{image_id}/curation-discard moves the image's files into a dumpster folder and
// POST /api/images/{image_id}/curation-restore puts them back; POST
// /api/images/curation/unfavorite clears the flag of up to 400 named images.
//
// Files move first and the records follow in one transaction; when the records cannot follow,
// every moved file is moved back, so each record names where its file lies. No move ever
// replaces a file (services/editing/safe_move).

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/directory_counts.hpp"
#include "db/error_kind.hpp"
#include "db/image_records.hpp"
#include "db/transaction.hpp"
#include "db/watch_directories.hpp"
#include "routes/host_paths.hpp"
#include "routes/images/editing/curation.hpp"
#include "routes/images/editing/editing.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/visibility.hpp"
#include "routes/prelude.hpp"
#include "services/editing/safe_move.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/path_claims.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images::editing {

ApiResult<db::LibraryRef> choose_library(const state::AppState& state, const std::optional<std::string>& id) {
    return state::find_library(state, id.value_or("primary"));
}

// The answer to a favourite that was not stored: a failure that passes (a full disk, a busy
// database) says so and asks for another try; any other is the database error it was.
static ApiError favorite_not_saved(const std::string& error) {
    switch (db::error_kind(error)) {
        case db::ErrorKind::Full:
            return ApiError::service_unavailable("The disk is full: the favourite was not saved");
        case db::ErrorKind::Busy:
        case db::ErrorKind::Io:
            return ApiError::service_unavailable(fmt::format("The favourite was not saved: {}", error));
        default:
            return db_error(error);
    }
}

ApiResult<bool> set_favorite_state(const state::AppState& state, const ImageLocator& locator, bool wanted) {
    TRY(library, choose_library(state, locator.library_id));
    const db::Library& lib = *library;
    if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), locator.directory_id))
        return std::unexpected(ApiError::not_found("Directory database not found"));
    TRY(connection, state::directory_connection(lib, locator.directory_id));
    auto set = db::set_image_favorite(connection.get(), locator.image_id, wanted);
    if (!set) return std::unexpected(favorite_not_saved(set.error()));
    if (*set == 0) {
        // Unchanged: the flag was already the wanted one, or there is no such image.
        auto flag = db::image_favorite(connection.get(), locator.image_id);
        if (!flag || !*flag) return std::unexpected(ApiError::not_found("Image not found"));
        return **flag;
    }
    // One pooled connection at a time: the directory's goes back before library.db is waited for.
    connection.release();
    std::string failure;
    {
        auto main = lib.pool.get();
        if (!main) {
            failure = main.error();
        } else if (auto stepped = db::step_directory_counts(main->get(), locator.directory_id, 0, wanted ? 1 : -1);
                   !stepped) {
            failure = stepped.error();
        }
    }
    if (failure.empty()) return wanted;
    // The count could not follow (the main database's disk full, say): the flag is set back, so an
    // error answer means the favourite was not stored and the card's count stays true. Only when
    // that too fails is the favourite kept, and answered as kept.
    auto again = state::directory_connection(lib, locator.directory_id);
    if (again && db::set_image_favorite(again->get(), locator.image_id, !wanted))
        return std::unexpected(favorite_not_saved(failure));
    util::log::warn("mirrowdale_lib::routes::images",
                    "[Favorite] Directory {} keeps the favourite of image {} while "
                    "its count could not be stepped: {}",
                    locator.directory_id, locator.image_id, failure);
    return wanted;
}

namespace {

// The part of `path` below `root` by whole components, or nothing.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
    auto p = path.lexically_normal(), r = root.lexically_normal();
    auto pit = p.begin();
    for (auto rit = r.begin(); rit != r.end(); ++rit, ++pit) {
        if (rit->empty()) continue;  // a trailing separator
        if (pit == p.end() || *pit != *rit) return std::nullopt;
    }
    fs::path rest;
    for (; pit != p.end(); ++pit) rest /= *pit;
    if (rest.empty()) return std::nullopt;
    return rest;
}

// Makes the folders missing on the way to `folder`. With a `root`, only folders below it are
// made, and only while it is there: the folder of an unplugged drive is an empty mount point, and
// nothing may be written onto the disk beneath it. An empty `root` lets nothing be made.
std::error_code create_folders(const fs::path& folder, const std::optional<fs::path>& root) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (root && (!fs::is_directory(*root, ec) || !relative_below(folder, *root)))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    fs::create_directories(folder, ec);
    return ec;
}

}  // namespace

ApiResult<void> move_media_file(const fs::path& source, const fs::path& target,
                                const std::optional<fs::path>& creatable_below) {
    std::error_code ec;
    if (fs::exists(target, ec))
        return std::unexpected(
            ApiError::bad_request(fmt::format("Refusing to overwrite existing file: {}", target.string())));
    if (auto made = create_folders(target.parent_path(), creatable_below))
        return std::unexpected(
            ApiError::internal(fmt::format("Failed to create dumpster directory: {}", made.message())));
    auto moved = services::editing::move_without_overwrite(source, target);
    if (moved) return {};
    switch (moved.error().failure) {
        case services::editing::MoveFailure::TargetExists:
            return std::unexpected(
                ApiError::bad_request(fmt::format("Refusing to overwrite existing file: {}", target.string())));
        case services::editing::MoveFailure::Copy:
            return std::unexpected(
                ApiError::internal(fmt::format("Failed to copy media to dumpster: {}", moved.error().text)));
        case services::editing::MoveFailure::RemoveSource:
            return std::unexpected(
                ApiError::internal(fmt::format("Failed to remove original media: {}", moved.error().text)));
    }
    return {};
}

namespace {

struct MoveEntry {
    fs::path from;
    std::int64_t record_id;
    fs::path to;
    std::string old_path;  // the record's path as stored
};

using Moved = std::vector<std::pair<fs::path, fs::path>>;

// Files that moved go back to where they came from, last first, unless the move is kept: their
// folders are still there.
struct CurationMoveUndo {
    const Moved& moved;
    bool kept = false;
    ~CurationMoveUndo() {
        if (kept) return;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            (void)move_media_file(it->second, it->first, it->first.parent_path());
    }
};

// Refuses a discard or restore one of whose files cannot be reached, before anything is moved or
// made.
ApiResult<void> check_reachable(const std::vector<MoveEntry>& entries) {
    for (const auto& entry : entries) {
        struct stat st {};
        if (::lstat(entry.from.c_str(), &st) != 0)
            return std::unexpected(ApiError::not_found(fmt::format("Media file not found: {}", entry.from.string())));
    }
    return {};
}

// The image counts among the directory's images, or stops counting: its card moves with it.
void step_image_count(const db::Library& library, std::int64_t directory_id, bool stood, bool stands) {
    if (stood == stands) return;
    auto main = library.pool.get();
    if (main) (void)db::step_directory_counts(main->get(), directory_id, stands ? 1 : -1, 0);
}

// Applies the records' changes in one transaction; answers whether the image counted before and
// whether it counts after.
template <class Update>
db::Result<std::pair<bool, bool>> record_moves(db::Connection& conn, std::int64_t image_id, Update update) {
    TRY(transaction, db::Transaction::begin(conn));
    TRY(stood, db::image_stands(conn, image_id));
    TRY_OK(update());
    TRY(stands, db::image_stands(conn, image_id));
    TRY_OK(transaction.commit());
    return std::pair{stood, stands};
}

bool has_plain_name(const fs::path& path) {
    auto name = path.filename();
    return !name.empty() && name != "." && name != "..";
}

// Claims every source and target with the watcher, so that it leaves these files' records to us.
services::PathClaim claim_moves(const state::AppState& state, const std::vector<MoveEntry>& entries) {
    auto claim = services::claim_watched_paths(state->directory_watcher);
    for (const auto& entry : entries) {
        claim.add(entry.from);
        claim.add(entry.to);
    }
    return claim;
}

// Moves the files (folders made only inside `root`), then records each file's new place with
// `record(conn, entry)` in one transaction, moving the files back when that fails.  The watcher
// leaves the paths to this until the end; the directory's connection goes back before the
// library's counts are stepped.
template <class Record>
ApiResult<void> move_and_record(const state::AppState& state, const db::Library& lib, std::int64_t directory_id,
                                std::int64_t image_id, db::PooledConnection connection,
                                const std::vector<MoveEntry>& entries, const fs::path& root, Record record) {
    TRY_OK(check_reachable(entries));
    auto claim = claim_moves(state, entries);
    // Each file moves, with missing folders made as `create_folders` allows below `root`; on a
    // failure the ones already moved go back.
    Moved moved;
    CurationMoveUndo undo{moved};
    for (const auto& entry : entries) {
        TRY_OK(move_media_file(entry.from, entry.to, root));
        moved.emplace_back(entry.from, entry.to);
    }
    auto& conn = connection.get();
    TRY_DB(counted, record_moves(conn, image_id, [&]() -> db::Result<void> {
               for (const auto& entry : entries) TRY_OK(record(conn, entry));
               return {};
           }));
    undo.kept = true;
    connection.release();  // before library.db
    step_image_count(lib, directory_id, counted.first, counted.second);
    return {};
}

// `dumpster` is a folder the host chose, already resolved (routes/host_paths); none is the
// directory's own "dumpster" folder.
ApiResult<util::json> discard_now(const state::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  std::optional<std::string> library_id, std::optional<fs::path> dumpster) {
    TRY(library, choose_library(state, library_id));
    const db::Library& lib = *library;
    std::string watched;
    {
        // library.db goes back before the directory's connection is waited for.
        TRY_WITH(main, lib.pool.get(), pool_error);
        auto path = db::watch_directory_path(main.get(), directory_id);
        if (!path || !*path) return std::unexpected(ApiError::not_found("Watch directory not found"));
        watched = std::move(**path);
    }
    // Judged before the directory's connection is taken: the judgement reads library.db.
    if (services::directory_is_offline(lib, directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), directory_id))
        return std::unexpected(ApiError::not_found("Image file not found or already discarded"));
    TRY(connection, state::directory_connection(lib, directory_id));
    auto& conn = connection.get();
    TRY_DB(records, db::kept_file_records(conn, image_id));
    std::vector<MoveEntry> entries;
    for (auto& record : records) entries.push_back({record.path, record.id, {}, record.path});
    if (entries.empty()) return std::unexpected(ApiError::not_found("Image file not found or already discarded"));
    fs::path base = !dumpster ? fs::path(watched) / "dumpster" : *dumpster / lib.uuid / std::to_string(directory_id);
    for (auto& entry : entries) {
        auto below = relative_below(entry.from, watched);
        if (!below) {
            if (!has_plain_name(entry.from)) return std::unexpected(ApiError::bad_request("Invalid source path"));
            below = entry.from.filename();
        }
        entry.to = base / *below;
    }
    // Folders are made only below the chosen dumpster, or inside the directory's own folder.
    TRY_OK(move_and_record(state, lib, directory_id, image_id, std::move(connection), entries,
                           dumpster ? *dumpster : fs::path(watched), [](db::Connection& conn, const MoveEntry& entry) {
                               return db::mark_file_discarded(conn, entry.record_id, entry.to.string(), entry.old_path);
                           }));
    return util::json{{"discarded", true}, {"image_id", image_id}, {"moved_files", entries.size()}};
}

ApiResult<util::json> restore_now(const state::AppState& state, std::int64_t image_id, std::int64_t directory_id,
                                  std::optional<std::string> library_id) {
    TRY(library, choose_library(state, library_id));
    const db::Library& lib = *library;
    // A directory that has no database holds no discarded file; nothing is created for it.
    if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), directory_id))
        return std::unexpected(ApiError::not_found("Discarded image file not found"));
    // The folder's root, read before the directory's connection is taken: old folders are made
    // again only inside it, and only while its drive is there.
    std::optional<fs::path> root;
    {
        TRY_WITH(main, lib.pool.get(), pool_error);
        // A root that cannot be read is an error: the drive's check below cannot be skipped on it.
        TRY(read, state::watched_directory_root(main.get(), directory_id));
        root = std::move(read);
    }
    if (root && services::directory_is_offline(lib, directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    TRY(connection, state::directory_connection(lib, directory_id));
    auto& conn = connection.get();
    std::vector<MoveEntry> entries;
    {
        TRY_DB(records, db::discarded_file_records(conn, image_id));
        for (auto& record : records) {
            if (!record.original_path) return std::unexpected(db_error("a discarded file record has no original path"));
            entries.push_back({std::move(record.path), record.id, std::move(*record.original_path), {}});
        }
    }
    if (entries.empty()) return std::unexpected(ApiError::not_found("Discarded image file not found"));
    for (const auto& entry : entries) {
        std::error_code ec;
        if (fs::exists(entry.to, ec))
            return std::unexpected(ApiError::bad_request(
                fmt::format("Cannot restore because the original path already exists: {}", entry.to.string())));
    }
    // Without a watched folder of its own, a file goes back only into a folder that is still there.
    TRY_OK(move_and_record(state, lib, directory_id, image_id, std::move(connection), entries,
                           root ? *root : fs::path(), [](db::Connection& conn, const MoveEntry& entry) {
                               return db::mark_file_restored(conn, entry.record_id, entry.to.string());
                           }));
    return util::json{{"image_id", image_id}, {"restored", true}, {"restored_files", entries.size()}};
}

std::optional<std::string> optional_text(const util::json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) return std::nullopt;
    return body[key].get<std::string>();
}

// The body's `library_id` as a view of the body, for the visibility check.
std::optional<std::string_view> library_named(const util::json& body) {
    auto it = body.find("library_id");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::vector<NamedImage> named_images(const std::vector<ImageLocator>& items) {
    std::vector<NamedImage> named;
    for (const auto& item : items) named.push_back({item.library_id, item.directory_id, item.image_id});
    return named;
}

const util::Record kFavoriteRequest{"FavoriteRequest",
                                    {{"is_favorite", FieldKind::Boolean},
                                     {"directory_id", FieldKind::Integer},
                                     {"library_id", FieldKind::String, Presence::Optional}}};
const util::Record kDiscardRequest{"DiscardRequest",
                                   {{"directory_id", FieldKind::Integer},
                                    {"library_id", FieldKind::String, Presence::Optional},
                                    {"dumpster_path", FieldKind::String, Presence::Optional}}};
const util::Record kRestoreRequest{
    "RestoreRequest", {{"directory_id", FieldKind::Integer}, {"library_id", FieldKind::String, Presence::Optional}}};
const util::Record kUnfavoriteRequest{"UnfavoriteRequest",
                                      {{"items", FieldKind::Array, Presence::Required, FieldKind::Object}}};
const util::Record kImageLocator{"ImageLocator",
                                 {{"image_id", FieldKind::Integer},
                                  {"directory_id", FieldKind::Integer},
                                  {"library_id", FieldKind::String, Presence::Optional}}};

asio::awaitable<http::Response> set_curation_favorite(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto body = server::read_json_body(request, kFavoriteRequest);
    if (!body) co_return std::move(body.error());
    ImageLocator locator{*image_id, (*body)["directory_id"].get<std::int64_t>(), optional_text(*body, "library_id")};
    bool wanted = (*body)["is_favorite"].get<bool>();
    if (auto hidden = co_await refuse_hidden_image(request, state, locator.library_id, locator.directory_id, *image_id))
        co_return std::move(*hidden);
    auto work = [state, locator, wanted]() { return set_favorite_state(state, locator, wanted); };
    auto done = joined_result(co_await util::blocking(std::move(work)));
    if (!done) co_return server::api_error_response(std::move(done.error()));
    co_return server::json_result_response(util::json{{"image_id", *image_id}, {"is_favorite", *done}});
}

asio::awaitable<http::Response> discard_image(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto body = server::read_json_body(request, kDiscardRequest);
    if (!body) co_return std::move(body.error());
    // A dumpster of the client's choosing names a folder of this machine: only the host may, and
    // only a folder that may hold media (as for a prune).
    auto sent = optional_text(*body, "dumpster_path");
    if (sent && sent->find_first_not_of(" \t\r\n\f\v") == std::string::npos) sent.reset();
    if (sent) {
        if (auto refused = routes::host_path_refusal(request, state)) co_return server::api_error_response(*refused);
    }
    if (auto hidden = co_await refuse_hidden_image(request, state, library_named(*body),
                                                   (*body)["directory_id"].get<std::int64_t>(), *image_id))
        co_return std::move(*hidden);
    auto work = [state, image_id = *image_id, directory_id = (*body)["directory_id"].get<std::int64_t>(),
                 library_id = optional_text(*body, "library_id"), sent]() -> ApiResult<util::json> {
        std::optional<fs::path> dumpster;
        if (sent) {
            TRY_SET(dumpster, routes::resolve_dumpster_folder(state, *sent));
        }
        return discard_now(state, image_id, directory_id, library_id, dumpster);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> restore_curated_image(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto body = server::read_json_body(request, kRestoreRequest);
    if (!body) co_return std::move(body.error());
    if (auto hidden = co_await refuse_hidden_image(request, state, library_named(*body),
                                                   (*body)["directory_id"].get<std::int64_t>(), *image_id))
        co_return std::move(*hidden);
    auto work = [state, image_id = *image_id, directory_id = (*body)["directory_id"].get<std::int64_t>(),
                 library_id = optional_text(*body, "library_id")]() {
        return restore_now(state, image_id, directory_id, library_id);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> curation_unfavorite(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kUnfavoriteRequest);
    if (!body) co_return std::move(body.error());
    std::vector<ImageLocator> items;
    for (auto& item : (*body)["items"]) {
        auto fitted = util::fit_record(item, kImageLocator);
        if (!fitted)
            co_return server::plain_refusal(
                422,
                fmt::format("Failed to deserialize the JSON body into the target type: items: {}", fitted.error()));
        items.push_back({(*fitted)["image_id"].get<std::int64_t>(), (*fitted)["directory_id"].get<std::int64_t>(),
                         optional_text(*fitted, "library_id")});
    }
    if (items.size() > 400)
        co_return server::api_error_response(ApiError::bad_request("At most 400 items may be updated"));
    const auto named = named_images(items);
    if (auto hidden = co_await refuse_hidden_images(request, state, named)) co_return std::move(*hidden);
    auto work = [state, items = std::move(items)]() -> ApiResult<util::json> {
        for (const auto& item : items) {
            TRY_OK(set_favorite_state(state, item, false));
        }
        return util::json{{"updated", items.size()}};
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_curation_routes(server::Router& router) {
    router.post("/api/images/curation/unfavorite", curation_unfavorite);
    router.patch("/api/images/{image_id}/favorite", set_curation_favorite);
    router.post("/api/images/{image_id}/curation-discard", discard_image);
    router.post("/api/images/{image_id}/curation-restore", restore_curated_image);
}

}  // namespace mirrowdale::routes::images::editing
