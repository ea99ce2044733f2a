// POST /api/images/{image_id}/adjust: changes an image file's brightness, contrast and gamma in
// place.
//
// The picture is decoded and adjusted in memory; its new file beside the image under a hidden
// name, its thumbnail and a backup copy of the old file are written side by side. Then the row is
// updated inside a write transaction whose UPDATE names the content hash the client saw, and the
// new file is swapped in with an atomic exchange of the two names; only then is the transaction
// committed. The content is checked again before the read, on the backup, on what the exchange
// displaced and on the path after the swap, so a file changed from outside at any moment is
// noticed and never overwritten. The write lock of the directory database is held from the UPDATE
// to the commit: of two adjustments of one image, the second waits and then finds the hash it
// expected gone, so exactly one wins. A record in the library's `adjustments_in_progress` folder
// lives from before the first hidden file to the end, so a process that dies in between is settled
// at the next start-up (services/editing/adjust_journal).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "db/connection.hpp"
#include "db/image_records.hpp"
#include "db/transaction.hpp"
#include "routes/images/editing/blocks.hpp"
#include "routes/images/editing/editing.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/visibility.hpp"
#include "routes/prelude.hpp"
#include "services/editing/adjust_journal.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "services/import/thumbnail_use.hpp"
#include "services/media/thumbnails.hpp"
#include "services/watch/path_claims.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images::editing {

namespace {

std::mutex fault_mutex;
AdjustmentFaultHook fault_hook;

// True when a test asked this step to fail.
bool fault_at(std::string_view step) {
    std::lock_guard lock(fault_mutex);
    return fault_hook && fault_hook(step);
}

util::ApiError injected(std::string_view step) {
    return util::ApiError::internal(fmt::format("Injected fault at {}", step));
}

using services::editing::AdjustmentIntent;

const util::Record kApplyAdjustmentRequest{
    "ApplyAdjustmentRequest",
    {kBrightnessField, kContrastField, kGammaField, {"expected_file_hash", util::FieldKind::String}}};

fs::path hidden_beside(const fs::path& image, std::string_view prefix, std::string_view suffix) {
    return image.parent_path() /
           fmt::format(".mirrowdale-{}-{}.mirrowdale-{}", prefix, services::editing::unique_stamp(), suffix);
}

std::optional<std::string> modified_text(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return services::file_time_text(util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(since)));
}

std::string display(const ApiError& error) { return error.to_string(); }

// Swaps the file to the target; on a wrong displaced content the swap is undone.
ApiResult<void> undo_file_swap(TempFileGuard& source, const fs::path& target, const std::string& swapped_hash,
                               ApiError first) {
    if (auto back = services::editing::exchange_paths(source.path(), target); !back) {
        source.disarm();
        return std::unexpected(ApiError::internal(
            fmt::format("Failed to restore captured image after {}: {}", display(first), back.error())));
    }
    auto returned = services::fast_file_hash(source.path());
    if (returned && *returned == swapped_hash) return std::unexpected(std::move(first));
    source.disarm();
    return std::unexpected(
        ApiError::internal(fmt::format("A newer external image was preserved at {} while restoring after {}",
                                       source.path().string(), display(first))));
}

ApiResult<void> swap_file_into_place(TempFileGuard& source, const fs::path& target, const std::string& displaced_hash) {
    TRY_WITH(swapped, services::fast_file_hash(source.path()), io_error_to_api);
    if (auto done = services::editing::exchange_paths(source.path(), target); !done)
        return std::unexpected(
            ApiError::internal(fmt::format("Failed to atomically exchange image: {}", done.error())));
    if (auto checked = verify_file_hash(source.path(), displaced_hash); !checked)
        return undo_file_swap(source, target, swapped, std::move(checked.error()));
    if (::unlink(source.path().c_str()) != 0) {
        auto error = ApiError::internal(fmt::format("Failed to remove replaced image: {}", std::strerror(errno)));
        return undo_file_swap(source, target, swapped, std::move(error));
    }
    source.disarm();
    return {};
}

// Removes the thumbnail of the hash when no image of the library holds the hash.
ApiResult<void> drop_unused_thumbnail(const db::Library& library, const std::string& hash) {
    // Every database is read through a connection of its own: the adjustment still holds its
    // directory's, and borrowing a second from that pool could wait on itself.
    (void)services::remove_unused_thumbnails(library, {hash});
    return {};
}

struct RunInput {
    CapturedImage captured;
    ImageLocationQuery query;
    std::int64_t image_id;
    Adjustments adjustments;
    std::string expected;
};

ApiResult<util::json> run_image_adjustment(const RunInput& in) {
    const db::Library& library = *in.captured.library;
    const fs::path& path = in.captured.path;

    if (in.captured.file_hash != in.expected) return std::unexpected(ApiError::bad_request(std::string(kImageChanged)));
    TRY_OK(verify_file_hash(path, in.expected));
    auto extension = services::editing::adjustable_extension(path);
    auto format = services::editing::format_for_extension(extension);
    if (!format) return std::unexpected(ApiError::bad_request(fmt::format("Cannot adjust .{} files", extension)));
    struct stat original {};
    if (::lstat(path.c_str(), &original) != 0) return std::unexpected(io_error_to_api(std::strerror(errno)));
    const mode_t mode = original.st_mode & 07777;

    auto image = services::editing::decode_packed8(path, services::editing::reused_picture_buffer());
    if (fault_at("decode")) return std::unexpected(injected("decode"));
    if (!image) return std::unexpected(ApiError::internal(fmt::format("Failed to open image: {}", image.error())));
    // The record names the hidden files before the first of them exists, so a process that dies
    // at any later moment leaves nothing in the user's folder that the start-up sweep does not know.
    AdjustmentIntent intent{
        in.query.directory_id,
        in.image_id,
        path,
        hidden_beside(path, "backup", "backup"),
        hidden_beside(path, "adjust", "adjusting"),
        library.root / "thumbnails" / fmt::format(".thumbnail-{}.tmp.webp", services::editing::unique_stamp()),
        in.expected,
        {}};
    TRY_WITH(record, services::editing::record_adjustment_intent(library, intent), io_error_to_api);
    struct RecordGuard {
        fs::path path;
        ~RecordGuard() { services::editing::forget_adjustment_intent(path); }
    } record_guard{record};
    TempFileGuard temp(intent.temp_path);
    services::editing::apply_adjustment_pixels(*image, in.adjustments);

    // The new file, its thumbnail and the backup of the old file are made side by side. The
    // thumbnail is made from the adjusted pixels, before the new content's hash says whether the
    // library holds its thumbnail already (it seldom does); the backup is the old file as it
    // stands, checked against the hash the client saw.
    auto thumbnails = library.root / "thumbnails";
    std::error_code ec;
    fs::create_directories(thumbnails, ec);
    if (ec) return std::unexpected(io_error_to_api(ec.message()));
    TempFileGuard made_thumbnail(intent.temp_thumbnail_path);
    TempFileGuard backup(intent.backup_path);
    std::expected<void, std::string> saved, copied;
    bool thumbnailed = false;
    const std::function<void()> writers[] = {
        [&] { saved = services::editing::save_image_in_format(*image, temp.path(), *format); },
        [&] {
            thumbnailed =
                services::editing::save_thumbnail_of(*image, made_thumbnail.path(), services::kImportThumbnailSize);
        },
        [&] { copied = services::editing::copy_file_exclusive(path, backup.path(), mode); },
    };
    services::editing::run_side_by_side(writers);
    if (!copied) backup.disarm();  // nothing of ours stands there
    const auto width = static_cast<std::int64_t>(image->width), height = static_cast<std::int64_t>(image->height);
    services::editing::keep_picture_buffer(std::move(image->rgba));  // for the next picture
    if (!saved) return std::unexpected(save_error_to_api(saved.error()));
    if (fault_at("save")) return std::unexpected(injected("save"));
    if (::chmod(temp.path().c_str(), mode) != 0) return std::unexpected(io_error_to_api(std::strerror(errno)));
    if (auto synced = services::editing::sync_file_path(temp.path()); !synced)
        return std::unexpected(io_error_to_api(synced.error()));
    TRY_WITH(new_hash, services::fast_file_hash(temp.path()), hash_error_to_api);
    auto sample = services::sample_file_hash(temp.path());
    struct stat made {};
    if (::stat(temp.path().c_str(), &made) != 0) return std::unexpected(io_error_to_api(std::strerror(errno)));
    auto file_modified_at = modified_text(made);
    const auto file_size = static_cast<std::int64_t>(made.st_size);

    TRY(connection, state::directory_connection(library, in.query.directory_id));
    auto& conn = connection.get();
    TRY_DB(transaction, db::Transaction::begin(conn));
    // A check that cannot be read lets no adjustment through.
    TRY_DB(twin, db::other_image_with_hash(conn, new_hash, in.image_id));
    if (twin)
        return std::unexpected(ApiError::bad_request("Adjusted image duplicates another image in this directory"));
    auto filename = fmt::format("{}.{}", new_hash.substr(0, 16), extension);
    TRY_DB(updated,
           db::execute_counted(
               conn,
               "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = ?4, height = ?5, "
               "file_size = ?6, file_modified_at = ?7, updated_at = datetime('now') WHERE id = ?8 AND file_hash = ?9",
               std::string_view(filename), std::string_view(new_hash), sample, width, height, file_size,
               file_modified_at, in.image_id, std::string_view(in.expected)));
    if (updated != 1)
        return std::unexpected(ApiError::bad_request("Image changed while adjustments were being prepared"));
    if (fault_at("update")) return std::unexpected(injected("update"));

    auto published = services::thumbnail_path(library, new_hash);
    const bool publish_thumbnail = !fs::exists(published, ec);
    if (publish_thumbnail && !thumbnailed)
        return std::unexpected(ApiError::internal("Failed to generate adjusted image thumbnail"));
    if (fault_at("thumbnail")) return std::unexpected(injected("thumbnail"));

    intent.new_hash = new_hash;
    if (auto rewritten = services::editing::record_adjustment_intent(library, intent, record); !rewritten)
        return std::unexpected(io_error_to_api(rewritten.error()));

    if (!copied) return std::unexpected(io_error_to_api(copied.error()));
    TRY_OK(verify_file_hash(backup.path(), in.expected));
    if (fault_at("backup")) return std::unexpected(injected("backup"));
    TRY_OK(swap_file_into_place(temp, path, in.expected));

    // From here the new content stands at the path; every failure puts the old one back.
    auto restore_old = [&]() { return swap_file_into_place(backup, path, new_hash); };
    auto drop_new_thumbnail = [&]() -> ApiResult<void> {
        if (!publish_thumbnail) return {};
        return drop_unused_thumbnail(library, new_hash);
    };
    if (publish_thumbnail) {
        fs::rename(made_thumbnail.path(), published, ec);
        if (fault_at("publish")) ec = std::make_error_code(std::errc::io_error);
        if (ec) {
            TRY_OK(restore_old());
            return std::unexpected(
                ApiError::internal(fmt::format("Failed to publish adjusted thumbnail: {}", ec.message())));
        }
        made_thumbnail.disarm();
    }
    if (auto current = verify_file_hash(path, new_hash); !current) {
        TRY_OK(drop_new_thumbnail());
        return std::unexpected(ApiError::bad_request("Image changed before adjusted metadata could be committed"));
    }
    auto committed =
        fault_at("commit") ? db::Result<void>(std::unexpected(std::string("injected"))) : transaction.commit();
    if (!committed) {
        (void)transaction.rollback();
        auto restored = restore_old();
        TRY_OK(drop_new_thumbnail());
        TRY_OK(std::move(restored));
        return std::unexpected(
            ApiError::internal(fmt::format("Failed to commit adjusted metadata: {}", committed.error())));
    }
    if (::unlink(backup.path().c_str()) == 0) backup.disarm();
    if (new_hash != in.captured.file_hash) {
        TRY_OK(drop_unused_thumbnail(library, in.captured.file_hash));
    }

    auto uuid = util::percent_encode(library.uuid);
    auto tail = fmt::format("?directory_id={}&library_id={}&file_hash={}", in.query.directory_id, uuid, new_hash);
    return util::json{
        {"adjusted", true},
        {"brightness", in.adjustments.brightness},
        {"contrast", in.adjustments.contrast},
        {"gamma", in.adjustments.gamma},
        {"file_hash", new_hash},
        {"filename", filename},
        {"file_size", file_size},
        {"file_modified_at", file_modified_at ? util::json(*file_modified_at) : util::json(nullptr)},
        {"width", width},
        {"height", height},
        {"url", fmt::format("/api/images/{}/file{}", in.image_id, tail)},
        {"thumbnail_url", fmt::format("/api/images/{}/thumbnail{}", in.image_id, tail)},
    };
}

ApiResult<util::json> adjust_now(const state::AppState& state, const ImageLocationQuery& query, std::int64_t image_id,
                                 const Adjustments& adjustments, const std::string& expected) {
    TRY(captured, locate_adjustable_image(state, query.library_id, query.directory_id, image_id));
    if (captured.file_hash != expected) return std::unexpected(ApiError::bad_request(std::string(kImageChanged)));
    TRY_OK(verify_file_hash(captured.path, expected));
    if (adjustments.none()) return util::json{{"adjusted", false}, {"message", "No adjustments needed"}};
    // The swap renames the image's path twice; the watcher leaves that to the record's update.
    auto claim = services::claim_watched_paths(state->directory_watcher, {captured.path});
    return run_image_adjustment(RunInput{std::move(captured), query, image_id, adjustments, expected});
}

asio::awaitable<http::Response> apply_image_adjustment(http::Request& request, state::AppState& state) {
    auto read = co_await read_adjustment_request(request, state, kApplyAdjustmentRequest);
    if (!read) co_return std::move(read.error());
    auto work = [state, query = read->location, image_id = read->image_id, adjustments = read->adjustments,
                 expected = read->body["expected_file_hash"].get<std::string>()]() {
        return adjust_now(state, query, image_id, adjustments, expected);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void set_adjustment_fault_hook(AdjustmentFaultHook hook) {
    std::lock_guard lock(fault_mutex);
    fault_hook = std::move(hook);
}

void register_adjustment_routes(server::Router& router) {
    router.post("/api/images/{image_id}/adjust", apply_image_adjustment);
}

}  // namespace mirrowdale::routes::images::editing
