/*
 * Settles image adjustments that were cut off part way, working from small JSON records of what
 * each one was doing. The sweep reads each record back, hashes the image and its backup, and
 * compares them with the hashes in the record and in the directory database to choose between
 * cleaning up, swapping back, re-hashing the row and leaving the files alone. A record is deleted
 * last, so a sweep that is itself cut off can be repeated. Two lookups read the same records to
 * tell whether an image or path belongs to one. The sweep does not check whether a recorded
 * adjustment is still running, so it must finish before new ones begin.
 */
#include "services/editing/adjust_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "services/editing/pixels.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "services/media/image_decoding.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::editing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "mirrowdale_lib::services::editing";

// No value means there is no regular file to compare: the path is empty or missing, is a directory
// or a symbolic link (links are not followed), or could not be hashed. Callers treat all of these
// alike.
std::optional<std::string> hash_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    auto hash = fast_file_hash(path);
    if (!hash) return std::nullopt;
    return *hash;
}

// An empty path stands for a file the record never named. Failure is ignored, so a file that is
// already gone is no error, and a symbolic link is removed without touching its target.
void remove_if_present(const fs::path& path) {
    if (!path.empty()) (void)::unlink(path.c_str());
}

std::optional<AdjustmentIntent> read_intent(const fs::path& record) {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed or empty text parses to a discarded value, which is
    // not an object and so fails the next test.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        AdjustmentIntent intent;
        intent.directory_id = j.at("directory_id").get<std::int64_t>();
        intent.image_id = j.at("image_id").get<std::int64_t>();
        intent.image_path = j.at("image_path").get<std::string>();
        intent.backup_path = j.at("backup_path").get<std::string>();
        intent.temp_path = j.at("temp_path").get<std::string>();
        // The one field that may be absent; a missing or mistyped value in the others throws and
        // rejects the whole record.
        intent.temp_thumbnail_path = j.value("temp_thumbnail_path", std::string());
        intent.old_hash = j.at("old_hash").get<std::string>();
        intent.new_hash = j.at("new_hash").get<std::string>();
        return intent;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// No value covers a missing database, a failed query and a deleted row, so the caller cannot tell
// them apart.
std::optional<std::string> stored_hash(const db::Library& library, const AdjustmentIntent& intent) {
    auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", intent.directory_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto pool = db::get_directory_db(library.directory_dbs, intent.directory_id);
    if (!pool) return std::nullopt;
    auto connection = pool->get();
    if (!connection) return std::nullopt;
    auto st = connection->get().prepare("SELECT file_hash FROM images WHERE id = ?1");
    if (!st || !st->bind(1, intent.image_id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_string(0);
}

// Describes the file now at the image path in the image's row, for the case where the old
// content cannot be brought back.
bool rehash_row(const db::Library& library, const AdjustmentIntent& intent) {
    auto pool = db::get_directory_db(library.directory_dbs, intent.directory_id);
    if (!pool) return false;
    auto connection = pool->get();
    if (!connection) return false;
    struct stat st {};
    if (::stat(intent.image_path.c_str(), &st) != 0) return false;
    // Dimensions that cannot be read are bound as null below, and COALESCE then keeps the row's
    // old width and height.
    auto size = read_image_dimensions(intent.image_path);
    auto modified = file_time_text(util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    auto filename = fmt::format("{}.{}", intent.new_hash.substr(0, 16), adjustable_extension(intent.image_path));
    auto sample = sample_file_hash(intent.image_path);
    // Matching on old_hash as well as the id means a row that changed since it was read is not
    // overwritten; the count is then 0 and the caller hears false.
    auto done = db::execute_counted(
        connection->get(),
        "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = COALESCE(?4, width), "
        "height = COALESCE(?5, height), file_size = ?6, file_modified_at = ?7, updated_at = datetime('now') "
        "WHERE id = ?8 AND file_hash = ?9",
        filename, intent.new_hash, sample, size ? std::optional<std::int64_t>(size->first) : std::nullopt,
        size ? std::optional<std::int64_t>(size->second) : std::nullopt, static_cast<std::int64_t>(st.st_size),
        modified, intent.image_id, intent.old_hash);
    return done && *done == 1;
}

// Take old hash A and new hash B. Image B with row A and backup A is swapped back to A; the same
// without a sound backup has its row re-hashed to B; image C is left alone with its backup.
SweepOutcome settle(const db::Library& library, const AdjustmentIntent& intent) {
    // The temporaries go in every case, since no outcome below uses them.
    remove_if_present(intent.temp_path);
    remove_if_present(intent.temp_thumbnail_path);
    auto current = hash_of(intent.image_path);
    auto backup = hash_of(intent.backup_path);
    // The image holds a sound picture that its row can describe: the backup, whole or cut short by
    // the end of the process while it was written, is of no more use.
    if (current && *current == intent.old_hash) {
        remove_if_present(intent.backup_path);
        return SweepOutcome::CleanedBeforeSwap;
    }
    if (current && *current == intent.new_hash && intent.new_hash != intent.old_hash) {
        // A row that cannot be read counts as not committed: a sound backup is still swapped in,
        // but the re-hash further down needs a row that holds old_hash.
        auto row = stored_hash(library, intent);
        if (row && *row == intent.new_hash) {
            remove_if_present(intent.backup_path);
            return SweepOutcome::KeptCommitted;
        }
        // The backup is used only when its hash proves it whole. If the exchange fails, control
        // falls through to the re-hash.
        if (backup && *backup == intent.old_hash && exchange_paths(intent.backup_path, intent.image_path)) {
            // The backup name now holds what was swapped in: drop it only when it is that file.
            auto displaced = hash_of(intent.backup_path);
            if (displaced && *displaced == intent.new_hash) remove_if_present(intent.backup_path);
            return SweepOutcome::RestoredOriginal;
        }
        if (row && *row == intent.old_hash && rehash_row(library, intent)) return SweepOutcome::RehashedRow;
        return SweepOutcome::LeftExternal;
    }
    // No hash for the image can also mean a directory or a link stands at its path, so the move
    // must not replace what is there.
    if (!current && backup && *backup == intent.old_hash) {
        if (move_without_overwrite(intent.backup_path, intent.image_path)) return SweepOutcome::RestoredOriginal;
    }
    return SweepOutcome::LeftExternal;
}

}  // namespace

fs::path adjustment_journal_folder(const db::Library& library) { return library.root / "adjustments_in_progress"; }

std::expected<fs::path, std::string> record_adjustment_intent(const db::Library& library,
                                                              const AdjustmentIntent& intent,
                                                              const fs::path& replacing) {
    // These keys must match the ones read_intent asks for, or the sweep will discard the record as
    // unreadable.
    nlohmann::json j{{"directory_id", intent.directory_id},
                     {"image_id", intent.image_id},
                     {"image_path", intent.image_path.string()},
                     {"backup_path", intent.backup_path.string()},
                     {"temp_path", intent.temp_path.string()},
                     {"temp_thumbnail_path", intent.temp_thumbnail_path.string()},
                     {"old_hash", intent.old_hash},
                     {"new_hash", intent.new_hash}};
    return publish_journal_record(adjustment_journal_folder(library), j.dump(), replacing, "adjustment");
}

// Reads the records from disk on each call. A missing folder gives an empty loop and so false, and
// names starting with a dot are skipped as unpublished.
bool adjustment_in_progress(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(adjustment_journal_folder(library), ec)) {
        if (entry.path().extension() != ".json" || entry.path().filename().string().starts_with(".")) continue;
        auto intent = read_intent(entry.path());
        if (intent && intent->directory_id == directory_id && intent->image_id == image_id) return true;
    }
    return false;
}

bool adjustment_file_in_flight(const db::Library& library, const fs::path& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(adjustment_journal_folder(library), ec)) {
        if (entry.path().extension() != ".json" || entry.path().filename().string().starts_with(".")) continue;
        auto intent = read_intent(entry.path());
        // Paths are compared as written, without resolving links or relative parts, so the caller
        // must spell the path as the record does.
        if (intent && (intent->temp_path == path || intent->backup_path == path)) return true;
    }
    return false;
}

void forget_adjustment_intent(const fs::path& record) {
    if (record.empty()) return;
    remove_if_present(record);
}

SweepSummary sweep_interrupted_adjustments(const db::Library& library) {
    SweepSummary summary;
    auto folder = adjustment_journal_folder(library);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return summary;
    // Names are gathered first, so that settling and deleting records does not disturb the
    // directory listing.
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".")) {
            remove_if_present(entry.path());  // a record that was never published
            continue;
        }
        if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
    for (const auto& record : records) {
        ++summary.records;
        auto intent = read_intent(record);
        // Without a readable record its files are unknown, so only the record itself is removed.
        if (!intent) {
            util::log::warn(kLogTarget, "Unreadable adjustment record {} was removed", record.string());
            remove_if_present(record);
            continue;
        }
        auto outcome = settle(library, *intent);
        if (outcome == SweepOutcome::RestoredOriginal) ++summary.restored;
        if (outcome == SweepOutcome::RehashedRow) ++summary.rehashed;
        if (outcome == SweepOutcome::LeftExternal)
            util::log::warn(kLogTarget, "Interrupted adjustment of {} found another file there; it was left alone",
                            intent->image_path.string());
        // Deleted only after settling. If the process ends before this, the next sweep meets the
        // record again: an image already swapped back hashes to old_hash and just has its backup
        // cleared.
        remove_if_present(record);
    }
    if (summary.records > 0)
        util::log::info(kLogTarget, "Settled {} interrupted adjustment(s): {} restored, {} re-hashed", summary.records,
                        summary.restored, summary.rehashed);
    return summary;
}

}  // namespace mirrowdale::services::editing
