// POST /api/directories/{directory_id}/prune: clears a watched directory of everything that is not
// a favourite.  Every file of every other image goes into a dumpster folder, the moved files'
// records go, images left without a file go with them, and their thumbnails are removed.
//
// No media file is ever deleted or overwritten:
// - a move is a rename that refuses an existing target; when the name is taken (an earlier prune
//   left a file of that name) the file gets the first free name "a (1).png", "a (2).png", ...;
// - across file systems the file is copied into a new target, synced with its folder, and only
//   then is the source removed;
// - a file whose record lies outside the directory's folder is left where it is, and so is a
//   missing file while the directory's drive is away: their records stay.
// A dumpster folder chosen by the client names a folder of this machine: only the host may choose
// one, it is used in its resolved form, and it may not be the root or lie in a library's data
// folder.  Each file's place inside the dumpster is confined to the dumpster.

#include <set>
#include <system_error>
#include <vector>

#include "db/directory_counts.hpp"
#include "db/directory_db.hpp"
#include "db/directory_records.hpp"
#include "db/transaction.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/importer.hpp"
#include "services/import/thumbnail_use.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/path_claims.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

constexpr std::string_view kPruneLogTarget = "mirrowdale_lib::routes::directories::prune";

const util::Record kPruneRequest{"PruneRequest",
                                 {{"dumpster_path", util::FieldKind::String, util::Presence::Optional}}};

using Candidate = db::NonFavouriteFile;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The file's place below the directory, component by component; nothing when it lies elsewhere or
// climbs out with "..".
std::optional<fs::path> relative_inside(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (f == file.end() || *f != *r) return std::nullopt;
    }
    fs::path rest;
    for (; f != file.end(); ++f) {
        if (*f == "..") return std::nullopt;
        if (!f->empty() && *f != ".") rest /= *f;
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

// "a.png", then "a (1).png", "a (2).png", ...
fs::path numbered(const fs::path& target, int n) {
    if (n == 0) return target;
    auto name = fmt::format("{} ({}){}", target.stem().string(), n, target.extension().string());
    return target.parent_path() / name;
}

// Moves into the first free name at `target`; answers the error of the move otherwise. Each name
// is claimed with the watcher before the move may land there.
std::expected<void, services::editing::MoveError> move_to_free_name(const fs::path& source, const fs::path& target,
                                                                    services::PathClaim& claim) {
    for (int n = 0;; ++n) {
        claim.add(numbered(target, n));
        auto moved = services::editing::move_without_overwrite(source, numbered(target, n));
        if (moved || moved.error().failure != services::editing::MoveFailure::TargetExists || n >= 10000) return moved;
    }
}

struct Tally {
    std::vector<std::int64_t> moved_files;
    std::set<std::int64_t> images;
    std::vector<std::string> hashes;
    std::int64_t moved = 0, failed = 0, skipped = 0;

    void record(const Candidate& c) {
        moved_files.push_back(c.file_id);
        images.insert(c.image_id);
        if (c.file_hash) hashes.push_back(*c.file_hash);
        ++moved;
    }
};

void handle(const Candidate& c, const fs::path& root, const fs::path& dumpster, const fs::path& dumpster_root,
            bool root_offline, Tally& tally, services::PathClaim& claim) {
    std::error_code ec;
    const fs::path file(c.path);
    auto relative = relative_inside(file, root);
    if (!relative) {
        util::log::warn(kPruneLogTarget, "[Prune] Skipping a file outside the directory: {}",
                        util::escape_log_text(c.path));
        ++tally.skipped;
        return;
    }
    if (!fs::exists(fs::status(file, ec)) || ec) {
        // Gone, unless its drive is away: then it is still the user's file and keeps its record.
        if (root_offline || c.marked_offline ||
            services::classify_missing_path(c.path) == services::PathAvailability::DriveOffline) {
            ++tally.skipped;
            return;
        }
        tally.record(c);
        return;
    }
    const fs::path destination = dumpster / *relative;
    // Folders are made only below the dumpster's root, and only while it is there.
    if (!fs::is_directory(dumpster_root, ec)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) fs::create_directories(destination.parent_path(), ec);
    if (ec) {
        util::log::warn(kPruneLogTarget, "[Prune] Failed to create dumpster dir: {}", ec.message());
        ++tally.failed;
        return;
    }
    claim.add(file);
    if (auto moved = move_to_free_name(file, destination, claim); !moved) {
        util::log::warn(kPruneLogTarget, "[Prune] Failed to move {}: {}", util::escape_log_text(c.path),
                        moved.error().text);
        ++tally.failed;
        return;
    }
    tally.record(c);
}

// The records of what left, in one transaction: a reader never sees half of them gone, and a
// failure leaves every record as it was.
db::Result<void> drop_records(db::Connection& d, const Tally& tally) {
    TRY(tx, db::Transaction::begin(d));
    for (auto id : tally.moved_files) TRY_OK(db::delete_file_record(d, id));
    for (auto id : tally.images) TRY_OK(db::delete_image_without_files(d, id));
    return tx.commit();
}

ApiResult<json> prune_directory_files(const state::AppState& state, const db::LibraryRef& library,
                                      std::int64_t directory_id, std::optional<fs::path> client_dumpster) {
    // library.db goes back before the directory's connection is waited for.
    TRY(row, read_directory_row(*library, directory_id));
    util::log::info(kPruneLogTarget, "[Prune] Directory path: {}", util::escape_log_text(row.path));
    std::error_code ec;
    (void)fs::status(row.path, ec);
    if (ec || !fs::exists(row.path, ec)) return std::unexpected(ApiError::bad_request("Directory path does not exist"));
    const fs::path root(row.path);
    const fs::path dumpster =
        client_dumpster ? *client_dumpster / library->uuid / std::to_string(directory_id) : root / "dumpster";
    const fs::path dumpster_root = client_dumpster ? *client_dumpster : root;

    // Judged before the directory's connection is taken: the judgement reads library.db. The
    // folder of an unplugged drive is a bare mount point: nothing there is the directory's.
    const bool root_offline = services::directory_is_offline(*library, directory_id);
    if (root_offline) return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    TRY_WITH(pool, db::get_directory_db(library->directory_dbs, directory_id), ApiError::internal);
    TRY_WITH(directory, pool.get(), pool_error);
    auto& d = directory.get();
    TRY_DB(candidates, db::non_favourite_files(d));
    util::log::info(kPruneLogTarget, "[Prune] {} files of non-favourite images to move", candidates.size());

    Tally tally;
    // The watcher leaves the moved files to the prune until their records are dropped.
    auto claim = services::claim_watched_paths(state->directory_watcher);
    for (const auto& c : candidates) {
        // Files already in the dumpster stay where they are.
        if (relative_inside(fs::path(c.path), dumpster)) {
            ++tally.skipped;
            continue;
        }
        handle(c, root, dumpster, dumpster_root, root_offline, tally, claim);
    }
    auto dropped = drop_records(d, tally);
    claim.release();
    directory.release();  // before the recount takes its own
    if (!dropped) {
        util::log::warn(kPruneLogTarget, "[Prune] {} files moved, their records kept: {}", tally.moved,
                        util::escape_log_text(dropped.error()));
        return std::unexpected(db_error(dropped.error()));
    }
    services::remove_unused_thumbnails(*library, tally.hashes);
    db::recount_directory(*library, directory_id);
    return json{{"directory_id", directory_id},
                {"dumpster_path", services::lossy_path_text(dumpster.native())},
                {"failed", tally.failed},
                {"moved", tally.moved},
                {"skipped", tally.skipped}};
}

}  // namespace

asio::awaitable<http::Response> prune_directory(http::Request& req, state::AppState& state) {
    auto address = directory_address(req);
    if (!address) co_return std::move(address.error());
    auto body = read_record(req, kPruneRequest);
    if (!body) co_return std::move(body.error());
    util::log::info(
        kPruneLogTarget, "[Prune] Request: directory_id={}, library_id={}", address->directory_id,
        address->library_id ? fmt::format("Some(\"{}\")", util::escape_log_text(*address->library_id)) : "None");
    std::optional<std::string> sent;
    if (auto it = body->find("dumpster_path");
        it != body->end() && it->is_string() && !blank(it->get_ref<const std::string&>()))
        sent = it->get<std::string>();
    if (sent) {
        if (auto refused = routes::host_path_refusal(req, state)) co_return server::api_error_response(*refused);
    }
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    util::log::info(kPruneLogTarget, "[Prune] Resolved library: uuid={}, name={}, data_dir={}", (*library)->uuid,
                    util::escape_log_text((*library)->name), (*library)->root.string());
    auto work = [state, peer = req.peer, library = *library, id = address->directory_id, sent]() -> ApiResult<json> {
        TRY_OK(require_visible_directory(state, peer, *library, id));
        std::optional<fs::path> dumpster;
        if (sent) {
            TRY(chosen, routes::resolve_dumpster_folder(state, *sent));
            dumpster = std::move(chosen);
        }
        return prune_directory_files(state, library, id, dumpster);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
