// The batch routes: POST /api/images/batch/move and /batch/delete act on many images at once,
// POST /api/images/batch/extract-metadata, /batch/age-detect and /batch/retag queue one task per
// image. Each works image by image, never stops at a failing one, and answers counts with a list
// of per-image errors.
//
// An item of `image_ids` is a bare id or a locator object {`image_id`, `directory_id`,
// `library_id`}. Image ids are counted per directory database, so a bare id is only acted on when
// exactly one directory database of the primary library holds it; an id held by several gets the
// item error "ambiguous" instead of a guess at which image the client meant.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "db/connection.hpp"
#include "db/directory_counts.hpp"
#include "db/directory_db.hpp"
#include "db/image_records.hpp"
#include "db/transaction.hpp"
#include "db/watch_directories.hpp"
#include "routes/images/editing/curation.hpp"
#include "routes/images/editing/editing.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/visibility.hpp"
#include "routes/prelude.hpp"
#include "services/editing/adjust_journal.hpp"
#include "services/editing/image_carry.hpp"
#include "services/editing/move_journal.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/importer.hpp"
#include "services/import/staged_file.hpp"
#include "services/media/video_preview.hpp"
#include "services/sharing/share_sessions.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/path_claims.hpp"
#include "state/image_file_paths.hpp"
#include "state/lookups.hpp"
#include "state/task_queue_access.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images::editing {

namespace {

using services::task_queue::TaskType;

// Where an item's image lives: its library and its directory, or the library's main database
// (`directory_id` none) for images kept there.
struct ResolvedImage {
    db::LibraryRef library;
    std::optional<std::int64_t> directory_id;
    std::int64_t image_id = 0;
};

struct BatchItem {
    util::json given;  // the item exactly as the request gave it
    std::int64_t image_id = 0;
    std::optional<std::int64_t> directory_id;
    std::optional<std::string> library_id;
};

const util::Record kLocator{"ImageLocator",
                            {{"image_id", FieldKind::Integer},
                             {"directory_id", FieldKind::Integer, Presence::Optional},
                             {"library_id", FieldKind::String, Presence::Optional}}};

// `image_ids` as given; a client may send the full locators beside them as `items`, one per id,
// and those then name the images.
std::expected<std::vector<BatchItem>, http::Response> read_items(const util::json& body) {
    std::vector<BatchItem> items;
    const auto& list = body["image_ids"];
    const bool located = body.contains("items") && body["items"].is_array() && body["items"].size() == list.size();
    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto& given = located ? body["items"][index] : list[index];
        if (given.is_number_integer()) {
            items.push_back({list[index], given.get<std::int64_t>(), std::nullopt, std::nullopt});
            continue;
        }
        auto fitted = given.is_object() ? util::fit_record(given, kLocator)
                                        : std::expected<util::json, std::string>(std::unexpected(
                                              "invalid type: expected an image id or an image locator"));
        if (!fitted)
            return std::unexpected(server::plain_refusal(
                422, fmt::format("Failed to deserialize the JSON body into the target type: image_ids: {}",
                                 fitted.error())));
        BatchItem item{list[index], (*fitted)["image_id"].get<std::int64_t>(), std::nullopt, std::nullopt};
        if (fitted->contains("directory_id")) item.directory_id = (*fitted)["directory_id"].get<std::int64_t>();
        if (fitted->contains("library_id") && !(*fitted)["library_id"].is_null())
            item.library_id = (*fitted)["library_id"].get<std::string>();
        items.push_back(std::move(item));
    }
    return items;
}

// The item's image: the named directory, or the one directory database that holds a bare id;
// none when no directory holds it (the caller may look in the main database). A directory database
// that cannot be read may hold the id too, so a bare id is then refused as ambiguous, and a named
// one as not found: neither is a guess.
ApiResult<std::optional<ResolvedImage>> resolve_item(const state::AppState& state, const BatchItem& item) {
    TRY(library, choose_library(state, item.library_id));
    const auto& folder = library->directory_dbs.directories_folder();
    if (item.directory_id) {
        auto held = db::directory_holds_image(library->directory_dbs, *item.directory_id, item.image_id);
        if (!held || !*held) return std::unexpected(ApiError::not_found("Image not found"));
        return ResolvedImage{library, item.directory_id, item.image_id};
    }
    std::vector<std::int64_t> holders, unreadable;
    for (auto id : db::list_directory_db_ids(folder)) {
        auto held = db::directory_holds_image(library->directory_dbs, id, item.image_id);
        if (!held)
            unreadable.push_back(id);
        else if (*held)
            holders.push_back(id);
    }
    if (holders.size() > 1)
        return std::unexpected(ApiError::bad_request(
            fmt::format("Image id {} is ambiguous: directories {} each hold an image with it; name its directory_id",
                        item.image_id, fmt::join(holders, ", "))));
    if (!unreadable.empty())
        return std::unexpected(ApiError::bad_request(
            fmt::format("Image id {} is ambiguous: directories {} cannot be read and may hold an image with it; "
                        "name its directory_id",
                        item.image_id, fmt::join(unreadable, ", "))));
    if (holders.empty()) return std::optional<ResolvedImage>{};
    return ResolvedImage{library, holders.front(), item.image_id};
}

ApiResult<db::PooledConnection> connection_of(const ResolvedImage& image) {
    if (!image.directory_id) {
        TRY_WITH(connection, image.library->pool.get(), pool_error);
        return connection;
    }
    return state::directory_connection(*image.library, *image.directory_id);
}

util::json item_error(const BatchItem& item, const ApiError& error) {
    return util::json{{"error", error.to_string()}, {"id", item.given}};
}

// The journal of one image's move: each file is recorded with its new place before it moves there,
// so that a process killed mid-way has its start-up put the file back under the rows that still
// name it. The record goes when the move is settled, either way.
class MoveJournal {
public:
    MoveJournal(const db::Library& library, std::optional<std::int64_t> directory_id, std::int64_t image_id,
                std::optional<std::int64_t> to_directory)
        : library_(library), intent_{directory_id, image_id, {}, to_directory} {}
    MoveJournal(const MoveJournal&) = delete;
    MoveJournal& operator=(const MoveJournal&) = delete;
    ~MoveJournal() {
        if (!kept_for_start_up_) services::editing::forget_move_intent(record_);
    }
    // A file that could not be put back leaves the record for the next start-up to settle.
    void keep_for_start_up() { kept_for_start_up_ = true; }

    // Records that `from` is about to move to `to`, in place of an earlier attempt for `from`.
    std::expected<void, std::string> before_move(const std::string& from, const std::string& to) {
        if (!intent_.files.empty() && intent_.files.back().first == from)
            intent_.files.back().second = to;
        else
            intent_.files.emplace_back(from, to);
        auto written = services::editing::record_move_intent(library_, intent_, record_);
        if (!written) return std::unexpected(written.error());
        record_ = *written;
        return {};
    }

private:
    const db::Library& library_;
    services::editing::MoveIntent intent_;
    fs::path record_;
    bool kept_for_start_up_ = false;
};

// Moves one file into `folder` under its own name, or "{stem}_{n}{ext}" with the first n that is
// free; a name that appears meanwhile is never replaced, the next one is tried instead. Each name
// is claimed with the watcher and journalled before the move may land there.
std::expected<fs::path, std::string> move_into(const fs::path& source, const fs::path& folder,
                                               services::PathClaim& claim, MoveJournal& journal) {
    auto name = fs::path(source.filename().string());
    auto stem = name.stem().string();
    auto ext = name.has_extension() ? name.extension().string() : std::string();
    for (std::uint64_t counter = 0;; ++counter) {
        auto target = counter == 0 ? folder / name : folder / fmt::format("{}_{}{}", stem, counter, ext);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        claim.add(target);
        if (auto noted = journal.before_move(source.string(), target.string()); !noted)
            return std::unexpected(fmt::format("Failed to record the move: {}", noted.error()));
        auto moved = services::editing::move_without_overwrite(source, target);
        if (moved) return target;
        if (moved.error().failure != services::editing::MoveFailure::TargetExists)
            return std::unexpected(moved.error().text);
    }
}

ApiResult<std::vector<db::FileRecord>> file_records(const ResolvedImage& image) {
    TRY(connection, connection_of(image));
    TRY_DB(records, db::image_file_records(connection.get(), image.image_id));
    return records;
}

// Files that moved (from, to) go back where they came from, last moved first, unless the move is
// kept: every way out of a move that fails puts them back.
struct BatchMoveUndo {
    const std::vector<std::pair<std::string, std::string>>& moved;
    MoveJournal& journal;
    bool kept = false;
    ~BatchMoveUndo() {
        if (kept) return;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            if (it->first != it->second && !services::editing::move_without_overwrite(it->second, it->first))
                journal.keep_for_start_up();
    }
};

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Why a file did not move: a drive pulled while the move was under way is named as offline (the
// system's words for a move would otherwise be a bare "No such file or directory").
ApiError move_failure(const state::AppState& state, const db::Library& library, std::optional<std::int64_t> source_dir,
                      std::int64_t target_directory_id, const std::string& error) {
    if (services::directory_is_offline(*state->libraries->primary(), target_directory_id))
        return ApiError::service_unavailable("Target directory's drive is offline");
    if (source_dir && services::directory_is_offline(library, *source_dir))
        return ApiError::service_unavailable("Drive is offline");
    return ApiError::internal(fmt::format("Failed to move file: {}", error));
}

// Moves the image's files into the target folder and its records after them. An image that
// already lives in the target directory stays as it is. Nothing moves unless every file of the
// image can be reached, and no record moves unless its file did: a file on a drive that is away
// is refused, not carried as a record naming the missing drive.
ApiResult<void> move_one(const state::AppState& state, const BatchItem& item, const fs::path& target_folder,
                         std::int64_t target_directory_id) {
    TRY(resolved, resolve_item(state, item));
    if (!resolved) return std::unexpected(ApiError::not_found("Image not found"));
    const ResolvedImage& image = *resolved;
    const auto& library = *image.library;
    const bool primary = library.uuid == state->libraries->primary()->uuid;
    const auto source_dir = image.directory_id;
    if (primary && source_dir == target_directory_id) return {};
    if (source_dir && services::directory_is_offline(library, *source_dir))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    // A target drive pulled while the batch is under way leaves a bare mount point: nothing more is
    // moved onto the disk beneath it.
    if (services::directory_is_offline(*state->libraries->primary(), target_directory_id))
        return std::unexpected(ApiError::service_unavailable("Target directory's drive is offline"));
    if (source_dir && services::editing::adjustment_in_progress(library, *source_dir, item.image_id))
        return std::unexpected(ApiError::bad_request("Image is being adjusted; try again when it is done"));
    TRY(records, file_records(image));
    for (const auto& [record_id, path] : records) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::unexpected(ApiError::not_found(fmt::format("Media file not found: {}", path)));
    }

    // Both watchers leave these files to the move until their records have followed them.
    auto claim = services::claim_watched_paths(state->directory_watcher);
    std::vector<std::pair<std::string, std::string>> moved;
    // The journal outlives the undo: its record goes only once the files are back or kept.
    MoveJournal journal(library, source_dir, item.image_id,
                        source_dir && primary ? std::optional<std::int64_t>(target_directory_id) : std::nullopt);
    BatchMoveUndo undo{moved, journal};
    for (const auto& [record_id, path] : records) {
        if (same_folder(fs::path(path).parent_path(), target_folder)) {
            moved.emplace_back(path, path);
            continue;
        }
        claim.add(path);
        auto to = move_into(path, target_folder, claim, journal);
        if (!to) return std::unexpected(move_failure(state, library, source_dir, target_directory_id, to.error()));
        moved.emplace_back(path, to->string());
    }
    // A drive pulled while the files moved: a file that landed on the bare mount point beneath it
    // goes back (one that went with the drive is carried, its rows naming it there).
    if (services::directory_is_offline(*state->libraries->primary(), target_directory_id) &&
        std::any_of(moved.begin(), moved.end(), [](const auto& file) {
            struct stat st {};
            return file.first != file.second && ::stat(file.second.c_str(), &st) == 0;
        }))
        return std::unexpected(ApiError::service_unavailable("Target directory's drive is offline"));
    if (source_dir && primary) {
        TRY_WITH(carried,
                 services::editing::carry_image(library, {*source_dir, item.image_id, target_directory_id, moved}),
                 ApiError::internal);
        undo.kept = true;
        state->share_sessions->relocate(*source_dir, item.image_id, target_directory_id, carried.image_id);
        return {};
    }
    // An image kept in the library's main database, or of a mounted library: its records follow in
    // place, in one transaction.
    TRY(connection, connection_of(image));
    auto& conn = connection.get();
    auto updated = [&]() -> db::Result<void> {
        TRY(transaction, db::Transaction::begin(conn));
        for (std::size_t i = 0; i < moved.size(); ++i) TRY_OK(db::set_file_path(conn, records[i].id, moved[i].second));
        return transaction.commit();
    }();
    TRY_DB_OK(updated);
    undo.kept = true;
    return {};
}

ApiResult<util::json> batch_move_now(const state::AppState& state, std::vector<BatchItem> items,
                                     std::int64_t target_directory_id) {
    const auto& primary = state->libraries->primary();
    fs::path target;
    {
        TRY_WITH(main, primary->pool.get(), pool_error);
        TRY_DB(path, db::watch_directory_path(main.get(), target_directory_id));
        if (!path) return std::unexpected(ApiError::not_found("Target directory not found"));
        target = std::move(*path);
    }
    std::error_code ec;
    if (!fs::is_directory(target, ec))
        return std::unexpected(ApiError::bad_request("Target directory path does not exist on disk"));
    // The folder of a drive that is away is a bare mount point: nothing is moved onto the disk
    // beneath it.
    if (services::directory_is_offline(*primary, target_directory_id))
        return std::unexpected(ApiError::service_unavailable("Target directory's drive is offline"));
    util::json errors = util::json::array();
    std::size_t moved = 0;
    for (const auto& item : items) {
        if (auto done = move_one(state, item, target, target_directory_id); !done) {
            errors.push_back(item_error(item, done.error()));
            continue;
        }
        ++moved;
    }
    return util::json{{"errors", errors}, {"moved", moved}, {"total_requested", items.size()}};
}

ApiResult<void> delete_one(const state::AppState& state, const BatchItem& item, bool delete_files) {
    TRY(resolved, resolve_item(state, item));
    ResolvedImage image =
        resolved ? *resolved : ResolvedImage{state->libraries->primary(), std::nullopt, item.image_id};
    if (!resolved && item.library_id) {
        auto library = choose_library(state, item.library_id);
        if (library) image.library = *library;
    }
    // Files on an unplugged drive cannot be deleted: the records stay with them.
    if (delete_files && image.directory_id && services::directory_is_offline(*image.library, *image.directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    TRY(connection, connection_of(image));
    auto& conn = connection.get();
    auto hash = state::read_image_file_hash(conn, item.image_id);
    if (!hash) return std::unexpected(ApiError::not_found("Image not found"));
    // Each file to delete with the watched directory whose root it must lie in: the image's own, or
    // for an image of the main database each file's recorded directory.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> paths;
    std::vector<std::optional<std::filesystem::path>> roots;  // of each path, in the same order
    db::DirectoryCounts share;
    {
        TRY_DB(transaction, db::Transaction::begin(conn));
        if (image.directory_id) {
            TRY_DB(counted, db::image_share(conn, item.image_id));
            share = counted;
        }
        // Every path is read before a record goes: a read that fails fails the item and keeps them.
        if (delete_files && image.directory_id) {
            TRY(read, state::image_file_paths(conn, item.image_id, state::FileRecords::All));
            for (auto& path : read) paths.emplace_back(std::move(path), image.directory_id);
        } else if (delete_files) {
            TRY_DB(read, db::file_paths_with_directories(conn, item.image_id));
            paths = std::move(read);
        }
        // Files go only from inside their watched directory's root, so that a record naming a path
        // elsewhere cannot make the route delete it. The roots are read before a record goes: one
        // that cannot be read fails the item with its records and files in place.
        if (!paths.empty()) {
            TRY_WITH(main, image.library->pool.get(), pool_error);
            for (const auto& [path, directory] : paths) {
                std::optional<std::filesystem::path> root;
                if (directory) TRY_SET(root, state::watched_directory_root(main.get(), *directory));
                roots.push_back(std::move(root));
            }
        }
        TRY_DB_OK(db::delete_image_rows(conn, item.image_id));
        TRY_DB_OK(transaction.commit());
    }
    // The records are gone: files follow, and the thumbnail only when no other image holds the hash.
    // The connection goes back first: the look-up takes every database's in turn.
    connection.release();
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (roots[i]) services::editing::remove_media_file_inside(*roots[i], paths[i].first);
    // The directory's card loses what the image added to it.
    if (auto main = image.library->pool.get(); main && image.directory_id)
        (void)db::step_directory_counts(main->get(), *image.directory_id, -share.images, -share.favorited);
    auto shared = state::library_has_file_hash(*image.library, *hash);
    if (shared && !*shared) {
        services::remove_quietly(services::thumbnail_path(*image.library, *hash));
        services::remove_video_previews(image.library->root, *hash);
    }
    return {};
}

ApiResult<util::json> batch_delete_now(const state::AppState& state, std::vector<BatchItem> items, bool delete_files) {
    util::json errors = util::json::array();
    std::size_t deleted = 0;
    for (const auto& item : items) {
        if (auto done = delete_one(state, item, delete_files); !done) {
            errors.push_back(item_error(item, done.error()));
            continue;
        }
        ++deleted;
    }
    return util::json{{"deleted", deleted}, {"errors", errors}, {"total_requested", items.size()}};
}

// The directory (none for the main database) and a file path of the item's image.
ApiResult<std::pair<ResolvedImage, std::string>> locate_image_source(const state::AppState& state,
                                                                     const BatchItem& item) {
    TRY(resolved, resolve_item(state, item));
    bool in_directory = resolved.has_value();
    ResolvedImage image =
        in_directory ? *resolved : ResolvedImage{state->libraries->primary(), std::nullopt, item.image_id};
    TRY(connection, connection_of(image));
    TRY_DB(path, db::first_available_file(connection.get(), item.image_id));
    if (!path)
        return std::unexpected(ApiError::not_found(in_directory ? "No file path found for image" : "Image not found"));
    return std::pair{image, std::move(*path)};
}

ApiResult<util::json> batch_enqueue_now(const state::AppState& state, std::vector<BatchItem> items, TaskType type,
                                        bool with_success) {
    util::json errors = util::json::array();
    std::size_t queued = 0;
    for (const auto& item : items) {
        auto source = locate_image_source(state, item);
        if (!source) {
            errors.push_back(item_error(item, source.error()));
            continue;
        }
        const auto& [image, path] = *source;
        services::task_queue::TaskPayload payload{
            {"directory_id", image.directory_id ? util::json(*image.directory_id) : util::json(nullptr)},
            {"image_id", item.image_id},
            {"image_path", path}};
        if (image.library != state->libraries->primary()) payload["library_id"] = image.library->uuid;
        auto done = state::enqueue_task(state, type, payload, 0, true, item.image_id);
        if (!done) {
            errors.push_back(item_error(item, done.error()));
            continue;
        }
        if (*done) ++queued;
    }
    util::json answer{{"errors", errors}, {"queued", queued}, {"total_requested", items.size()}};
    if (with_success) answer["success"] = true;
    return answer;
}

// What the shared visibility check is to look at: every item, and a move's target.
std::vector<NamedImage> named_images(const std::vector<BatchItem>& items,
                                     std::optional<std::int64_t> target_directory = std::nullopt) {
    std::vector<NamedImage> named;
    for (const auto& item : items) named.push_back({item.library_id, item.directory_id, item.image_id});
    if (target_directory) named.push_back({std::nullopt, *target_directory, std::nullopt});
    return named;
}

const util::Record kBatchMoveRequest{"BatchMoveRequest",
                                     {{"image_ids", FieldKind::Array},
                                      {"items", FieldKind::Array, Presence::Optional},
                                      {"target_directory_id", FieldKind::Integer}}};
const util::Record kBatchDeleteRequest{"BatchDeleteRequest",
                                       {{"image_ids", FieldKind::Array},
                                        {"items", FieldKind::Array, Presence::Optional},
                                        {"delete_files", FieldKind::Boolean, Presence::Defaulted}}};
const util::Record kBatchIdsRequest{"BatchRequest",
                                    {{"image_ids", FieldKind::Array}, {"items", FieldKind::Array, Presence::Optional}}};

asio::awaitable<http::Response> batch_move_images(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kBatchMoveRequest);
    if (!body) co_return std::move(body.error());
    auto items = read_items(*body);
    if (!items) co_return std::move(items.error());
    const auto named = named_images(*items, (*body)["target_directory_id"].get<std::int64_t>());
    if (auto hidden = co_await refuse_hidden_images(request, state, named)) co_return std::move(*hidden);
    auto work = [state, items = std::move(*items),
                 target = (*body)["target_directory_id"].get<std::int64_t>()]() mutable {
        return batch_move_now(state, std::move(items), target);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

asio::awaitable<http::Response> batch_delete_images(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kBatchDeleteRequest);
    if (!body) co_return std::move(body.error());
    auto items = read_items(*body);
    if (!items) co_return std::move(items.error());
    const auto named = named_images(*items);
    if (auto hidden = co_await refuse_hidden_images(request, state, named)) co_return std::move(*hidden);
    auto work = [state, items = std::move(*items), files = body->value("delete_files", false)]() mutable {
        return batch_delete_now(state, std::move(items), files);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

template <TaskType Type, bool WithSuccess>
asio::awaitable<http::Response> batch_enqueue(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kBatchIdsRequest);
    if (!body) co_return std::move(body.error());
    auto items = read_items(*body);
    if (!items) co_return std::move(items.error());
    const auto named = named_images(*items);
    if (auto hidden = co_await refuse_hidden_images(request, state, named)) co_return std::move(*hidden);
    auto work = [state, items = std::move(*items)]() mutable {
        return batch_enqueue_now(state, std::move(items), Type, WithSuccess);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_batch_routes(server::Router& router) {
    router.post("/api/images/batch/move", batch_move_images);
    router.post("/api/images/batch/delete", batch_delete_images);
    router.post("/api/images/batch/extract-metadata", batch_enqueue<TaskType::ExtractMetadata, false>);
    router.post("/api/images/batch/age-detect", batch_enqueue<TaskType::AgeDetect, true>);
    router.post("/api/images/batch/retag", batch_enqueue<TaskType::Tag, true>);
}

}  // namespace mirrowdale::routes::images::editing
