#include "services/task_queue/scan_task.hpp"

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/directory_counts.hpp"
#include "services/editing/adjust_leftovers.hpp"
#include "services/import/importer.hpp"
#include "services/import/known_files.hpp"
#include "services/import/root_containment.hpp"
#include "services/import/scan_refusals.hpp"
#include "services/media/media_files.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/log_target.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::task_queue {

namespace {

namespace fs = std::filesystem;
using util::ApiError;

constexpr std::string_view kTrackerTarget = "mirrowdale_lib::services::file_tracker";

using DirId = std::pair<dev_t, ino_t>;

std::optional<struct stat> stat_following(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool in_dumpster(const fs::path& path) {
    for (const auto& part : path)
        if (part.native() == "dumpster") return true;
    return false;
}

// Text of a path with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_text(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len > 0 && i + len <= bytes.size() && is_valid_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// What the scan did not import, for the directory's screen.
struct Refused {
    std::vector<ScanRefusal> kept;
    std::uint64_t total = 0;

    void add(const std::string& path, std::string reason) {
        ++total;
        if (kept.size() < kKeptScanRefusals) kept.push_back({path, std::move(reason)});
    }
};

void count(ScanCounts& counts, Refused& refused, const std::expected<ImportOutcome, std::string>& outcome,
           const std::string& path) {
    if (!outcome) {
        ++counts.errors;
        refused.add(path, refusal_of_import(path, outcome.error()));
        util::log::warn(kTrackerTarget, "Import error for {}: {}", path,
                        ApiError::internal(outcome.error()).to_string());
        return;
    }
    switch (outcome->status) {
        case ImportStatus::Imported:
            ++counts.imported;
            break;
        case ImportStatus::Duplicate:
            ++counts.duplicates;
            break;
        case ImportStatus::Error:
            ++counts.errors;
            refused.add(path, refusal_of_import(path, outcome->message.value_or("")));
            break;
    }
}

// A known file whose content changed lost the tagger's tags of its earlier picture: it is tagged
// again. A failure to queue it leaves the image untagged for the tag guardian to find.
void queue_tagging(const TaskQueueContext& context, const db::Library& library, std::int64_t directory_id,
                   const std::expected<ImportOutcome, std::string>& outcome) {
    if (!outcome || !outcome->retag || !outcome->image_id) return;
    const TaskPayload payload = {
        {"directory_id", directory_id}, {"image_id", *outcome->image_id}, {"library_id", library.uuid}};
    if (auto queued = enqueue_task(context, TaskType::Tag, payload, priority::kBackground, true, *outcome->image_id);
        !queued)
        util::log::warn(kLogTarget, "[TaskQueue] Failed to queue tagging of changed image #{}: {}", *outcome->image_id,
                        queued.error().to_string());
}

// The folder the walk is in, with what the directory database knows of its files, read once on
// the first media file the folder holds.
class Folder {
public:
    explicit Folder(fs::path dir) : dir_(std::move(dir)), serial_(++next_serial_) {}

    // Tells folders apart for as long as the scan runs.
    std::uint64_t serial() const { return serial_; }

    const KnownFile* known(const db::Library& library, std::int64_t directory_id, std::string_view path) {
        if (!known_) {
            auto read = KnownFolder::read(library, directory_id, lossy_text(dir_.native()));
            // Without the records every file goes through the import, which reports what fails.
            if (!read)
                util::log::debug(kLogTarget, "[Scan] Cannot read the records of {}: {}", dir_.string(), read.error());
            known_ = read ? std::move(*read) : KnownFolder();
        }
        return known_->find(path);
    }

private:
    fs::path dir_;
    std::uint64_t serial_;
    std::optional<KnownFolder> known_;
    static inline std::atomic<std::uint64_t> next_serial_{0};
};

// New files of one folder, imported together once the batch is full, before a file of another
// folder or a known file is looked at (so files are imported in walk order), and at the end.
class NewFiles {
public:
    static constexpr std::size_t kBatch = 256;

    NewFiles(const TaskQueueContext& queue, const ImportContext& context, const db::Library& library,
             const ScanRequest& request, ScanCounts& counts, Refused& refused)
        : queue_(queue), context_(context), library_(library), request_(request), counts_(counts), refused_(refused) {}

    void add(std::string path, const Folder& folder) {
        if (!paths_.empty() && folder.serial() != folder_) flush();
        folder_ = folder.serial();
        paths_.push_back(std::move(path));
        if (paths_.size() == kBatch) flush();
    }

    void flush() {
        if (paths_.empty()) return;
        auto answers = import_files(context_, library_, paths_, request_.directory_id, request_.fast_import);
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            count(counts_, refused_, answers[i], paths_[i]);
            queue_tagging(queue_, library_, request_.directory_id, answers[i]);
        }
        paths_.clear();
    }

private:
    const TaskQueueContext& queue_;
    const ImportContext& context_;
    const db::Library& library_;
    const ScanRequest& request_;
    ScanCounts& counts_;
    Refused& refused_;
    std::vector<std::string> paths_;
    std::uint64_t folder_ = 0;
};

// Depth first, pre-order, in listing order, following links; entries that cannot be read are
// passed over.  A directory already open on the way down (a link loop) is not entered again, and
// a link is followed only when it resolves inside the canonical root: a link to a file or folder
// elsewhere never brings that file, or that tree, into the directory. Plain entries of a folder
// inside the root are inside without a further look.
template <class Visit>
void walk(const fs::path& root, const std::string& canonical, bool recursive, const Visit& visit) {
    struct Level {
        fs::directory_iterator it;
        DirId id;
        Folder folder;
    };
    std::vector<Level> stack;
    std::set<DirId> open;
    auto enter = [&](const fs::path& dir, const struct stat& st) {
        DirId id{st.st_dev, st.st_ino};
        if (open.contains(id)) return;
        // A kernel file system mounted below the root (a bind of /proc, say) holds nothing of ours.
        if (!stack.empty() && st.st_dev != stack.back().id.first && refused_watch_root(dir.string())) return;
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) return;
        open.insert(id);
        stack.push_back({std::move(it), id, Folder(dir)});
    };
    if (auto st = stat_following(root)) enter(root, *st);
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.it == fs::directory_iterator()) {
            open.erase(level.id);
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level.it;
        const fs::path& path = entry.path();
        std::error_code ec;
        level.it.increment(ec);
        if (ec) level.it = fs::directory_iterator();
        // The listing's own file type answers for a plain file without a further stat, which on a
        // rescan of unchanged files is a large share of the work; links are followed with one.
        std::error_code type_ec;
        const bool link = entry.is_symlink(type_ec);
        if (!link && entry.is_regular_file(type_ec)) {
            visit(path, level.folder);
            continue;
        }
        if (link && !resolves_inside(path.string(), canonical)) {
            util::log::debug(kTrackerTarget, "[Scan] Passing over {}: it leads out of the watched folder",
                             path.string());
            continue;
        }
        auto st = stat_following(path);
        if (!st) continue;  // broken link, or unreadable
        if (S_ISREG(st->st_mode)) {
            visit(path, level.folder);
        } else if (S_ISDIR(st->st_mode) && recursive) {
            enter(path, *st);
        }
    }
}

db::Result<std::int64_t> available_file_records(db::Connection& connection) {
    return connection.query_int64(
        "SELECT COUNT(*) FROM image_files WHERE file_exists = 1 AND COALESCE(file_status, 'available') = 'available'");
}

util::ApiResult<void> clean_up(const db::Library& library, const ScanRequest& request, const ScanCounts& counts) {
    if (counts.found == 0) {
        auto pool = db::get_directory_db(library.directory_dbs, request.directory_id);
        if (!pool) return std::unexpected(ApiError::internal(pool.error()));
        auto connection = pool->get();
        if (!connection) return std::unexpected(util::pool_error(connection.error()));
        auto available = available_file_records(**connection);
        if (!available) return std::unexpected(util::db_error(available.error()));
        if (*available > 0) {
            util::log::warn(kLogTarget,
                            "[TaskQueue] Skipping clean-up for directory #{}: the scan found no files while {} are "
                            "recorded as available",
                            request.directory_id, *available);
            return {};
        }
    }
    auto cleaned = clean_deleted_files(library, request.directory_id);
    if (!cleaned) return std::unexpected(ApiError::internal(cleaned.error()));
    return {};
}

util::ApiResult<db::DirectoryCounts> read_counts(const db::Library& library, std::int64_t directory_id) {
    auto pool = db::get_directory_db(library.directory_dbs, directory_id);
    if (!pool) return std::unexpected(ApiError::internal(pool.error()));
    auto connection = pool->get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    auto counts = db::count_directory(connection->get());
    if (!counts) return std::unexpected(util::db_error(counts.error()));
    return *counts;
}

util::ApiResult<void> write_counts(const TaskQueueContext& context, const db::Library& library,
                                   std::int64_t directory_id, const db::DirectoryCounts& counts) {
    auto connection = library.pool.get();
    if (!connection) return std::unexpected(util::pool_error(connection.error()));
    auto ran = db::execute_bound(connection->get(),
                                 "UPDATE watch_directories SET last_scanned_at = ?1, image_count = ?2, "
                                 "tagged_count = ?3, favorited_count = ?4 WHERE id = ?5",
                                 util::to_rfc3339(context.clock->now()), counts.images, counts.tagged, counts.favorited,
                                 directory_id);
    if (!ran) return std::unexpected(util::db_error(ran.error()));
    return {};
}

}  // namespace

util::ApiResult<ScanCounts> scan_directory_task(const TaskQueueContext& context, const db::Library& library,
                                                  const ScanRequest& request) {
    const fs::path root(request.directory_path);
    auto root_stat = stat_following(root);
    if (!root_stat || !S_ISDIR(root_stat->st_mode))
        return std::unexpected(ApiError::bad_request(fmt::format("Directory does not exist: {}", request.directory_path)));

    auto canonical = canonical_root(request.directory_path);
    if (!canonical)
        return std::unexpected(
            ApiError::bad_request(fmt::format("Directory does not exist: {}", request.directory_path)));

    ScanCounts counts;
    // A directory whose drive is away is not walked: its bare mount point holds nothing of it, and
    // its records stay as they are (marked as on an offline drive) until the drive is back.
    auto root_check = check_directory_root(library, request.directory_id, *context.clock);
    if (!root_check) return std::unexpected(ApiError::internal(root_check.error()));
    if (root_check->offline) {
        util::log::warn(kLogTarget, "[TaskQueue] Scan of directory #{} skipped: {}", request.directory_id,
                        root_check->reason);
        return counts;
    }
    ImportContext import_context{*context.events, media_tools(), *context.clock, &context.primary()};
    Refused refused;
    NewFiles new_files(context, import_context, library, request, counts, refused);
    walk(root, *canonical, request.recursive, [&](const fs::path& path, Folder& folder) {
        if (in_dumpster(path)) return;
        if (!is_supported_media_file(path)) {
            if (editing::pass_over_adjust_temporary(library, path)) return;
            if (auto reason = refusal_before_import(path); !reason.empty())
                refused.add(lossy_text(path.native()), reason);
            return;
        }
        ++counts.found;
        const std::string text = lossy_text(path.native());
        // A known file whose time and size still match is what the import would answer "Path
        // already imported" for: its stat is all the work it gets.
        const KnownFile* known = folder.known(library, request.directory_id, text);
        if (!known) {
            new_files.add(text, folder);
            return;
        }
        if (auto stamp = read_file_stamp(text); stamp && unchanged_since_import(*known, *stamp)) {
            ++counts.duplicates;
            return;
        }
        new_files.flush();
        auto outcome = import_file(import_context, library, text, request.directory_id, request.fast_import);
        count(counts, refused, outcome, text);
        queue_tagging(context, library, request.directory_id, outcome);
    });
    new_files.flush();
    record_scan_refusals(library.root, request.directory_id, refused.kept, refused.total);

    if (request.clean_deleted) {
        if (auto cleaned = clean_up(library, request, counts); !cleaned) return std::unexpected(std::move(cleaned.error()));
    }
    auto directory_counts = read_counts(library, request.directory_id);
    if (!directory_counts) return std::unexpected(std::move(directory_counts.error()));
    if (auto written = write_counts(context, library, request.directory_id, *directory_counts); !written)
        return std::unexpected(std::move(written.error()));

    util::log::info(kLogTarget, "[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                    request.fast_import ? " (fast)" : "", counts.found, counts.imported, counts.duplicates,
                    counts.errors);
    return counts;
}

}  // namespace mirrowdale::services::task_queue
