#include "services/task_queue/scan_task.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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
#include "services/task_queue/read_ahead.hpp"
#include "services/task_queue/scan_imports.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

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

// What the scan did not import, for the directory's screen, in the order the walk found the files
// (imports answer a batch later than the walk's own refusals).
struct Refused {
    struct Entry {
        std::uint64_t order;
        ScanRefusal refusal;
    };
    std::vector<Entry> kept;
    std::uint64_t total = 0;

    void add(std::uint64_t order, const std::string& path, std::string reason) {
        ++total;
        if (kept.size() < kKeptScanRefusals) {
            kept.push_back({order, {path, std::move(reason)}});
            return;
        }
        // Full: a file found earlier than the latest one kept takes that one's place.
        auto latest = std::max_element(kept.begin(), kept.end(),
                                       [](const Entry& a, const Entry& b) { return a.order < b.order; });
        if (latest->order > order) *latest = {order, {path, std::move(reason)}};
    }

    std::vector<ScanRefusal> in_walk_order() {
        std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
        std::vector<ScanRefusal> out;
        out.reserve(kept.size());
        for (auto& entry : kept) out.push_back(std::move(entry.refusal));
        return out;
    }
};

void count(ScanCounts& counts, Refused& refused, const std::expected<ImportOutcome, std::string>& outcome,
           const std::string& path, std::uint64_t order) {
    if (!outcome) {
        ++counts.errors;
        refused.add(order, path, refusal_of_import(path, outcome.error()));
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
            refused.add(order, path, refusal_of_import(path, outcome->message.value_or("")));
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

// What the directory database records of the files of one folder, read by whichever thread gets
// to it first (see ReadAhead).
class KnownRead final : public ReadAhead::Task {
public:
    KnownRead(const db::Library& library, std::int64_t directory_id, std::string folder)
        : library_(library), directory_id_(directory_id), folder_(std::move(folder)) {}

    std::expected<KnownFolder, std::string> result = KnownFolder();

private:
    void work() override { result = KnownFolder::read(library_, directory_id_, folder_); }

    const db::Library& library_;
    std::int64_t directory_id_;
    std::string folder_;
};

// A folder the walk is in, with what the directory database knows of its files: read ahead while
// the walk is still in the folder before, or else on the first media file the folder holds.
class Folder {
public:
    Folder(std::string path, bool in_dumpster, std::shared_ptr<KnownRead> read)
        : path_(std::move(path)), in_dumpster_(in_dumpster), read_(std::move(read)) {}

    // Its path as the walk writes it (the root as given, then the names below it).
    const std::string& path() const { return path_; }
    // Inside a folder named "dumpster", whose files the scans leave alone.
    bool in_dumpster() const { return in_dumpster_; }

    // The path of an entry of the folder.
    std::string child(std::string_view name) const {
        std::string out;
        out.reserve(path_.size() + 1 + name.size());
        out = path_;
        if (out.empty() || out.back() != '/') out += '/';
        out += name;
        return out;
    }

    const KnownFile* known(ReadAhead& readers, const db::Library& library, std::int64_t directory_id,
                           std::string_view path) {
        if (!known_) {
            if (!read_) read_ = std::make_shared<KnownRead>(library, directory_id, lossy_text(path_));
            readers.wait(*read_);
            auto& read = read_->result;
            // Without the records every file goes through the import, which reports what fails.
            if (!read) util::log::debug(kLogTarget, "[Scan] Cannot read the records of {}: {}", path_, read.error());
            known_ = read ? std::move(*read) : KnownFolder();
            read_.reset();
        }
        return known_->find(path);
    }

private:
    std::string path_;
    bool in_dumpster_;
    std::shared_ptr<KnownRead> read_;
    std::optional<KnownFolder> known_;
};

// A file the walk found: its path, its name within its open folder, and its metadata when the walk
// had to read it anyway (a link it followed).
struct FoundFile {
    const std::string& path;
    const char* name;
    Folder& folder;
    int folder_fd;
    const struct statx* stat;
};

bool statx_at(int folder_fd, const char* name, int flags, struct statx& st) {
    return ::statx(folder_fd, name, flags | AT_STATX_SYNC_AS_STAT, kFileFactsMask, &st) == 0;
}

// Depth first, pre-order, in listing order, following links; entries that cannot be read are
// passed over.  A directory already open on the way down (a link loop) is not entered again, and
// a link is followed only when it resolves inside the canonical root: a link to a file or folder
// elsewhere never brings that file, or that tree, into the directory. Plain entries of a folder
// inside the root are inside without a further look.
//
// Each folder is listed whole when the walk enters it and is read through its own open
// descriptor, so whatever the walk looks up in it is a lookup of one name, not of the whole path;
// the listing's own file type answers for plain files and folders without a stat. The records of
// the next folders the walk will enter are read ahead meanwhile, a few at a time (each read holds
// a connection of the directory's pool while it runs).
class Walk {
public:
    static constexpr std::size_t kFoldersAhead = 2;

    Walk(const std::string& canonical, bool recursive, ReadAhead& readers, const db::Library& library,
         std::int64_t directory_id)
        : canonical_(canonical),
          recursive_(recursive),
          readers_(readers),
          library_(library),
          directory_id_(directory_id) {}
    ~Walk() {
        for (auto& level : stack_) ::close(level.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    template <class Visit>
    void run(const std::string& root, const Visit& visit) {
        enter(AT_FDCWD, root.c_str(), root, in_dumpster(root), nullptr);
        while (!stack_.empty()) {
            auto& level = stack_.back();
            if (level.next == level.entries.size()) {
                ::close(level.fd);
                open_.erase(level.id);
                stack_.pop_back();
                look_ahead();
                continue;
            }
            Entry& entry = level.entries[level.next++];
            if (entry.known) --ahead_;
            step(level, entry, visit);
        }
    }

private:
    struct Entry {
        std::string name;
        unsigned char type;
        std::shared_ptr<KnownRead> known;  // read ahead for a folder
    };
    struct Level {
        int fd;
        DirId id;
        Folder folder;
        std::vector<Entry> entries;
        std::size_t next = 0;    // the entry the walk comes to next
        std::size_t looked = 0;  // entries before it were looked at for reading ahead
    };

    // May enter a folder, which moves the levels: `level` is not used after it.
    template <class Visit>
    void step(Level& level, Entry& entry, const Visit& visit) {
        const char* name = entry.name.c_str();
        const int fd = level.fd;
        const bool dumpster = level.folder.in_dumpster() || entry.name == "dumpster";
        if (entry.type == DT_REG) {
            if (!dumpster) visit(FoundFile{level.folder.child(entry.name), name, level.folder, fd, nullptr});
            return;
        }
        if (entry.type == DT_DIR) {
            if (recursive_) enter(fd, name, level.folder.child(entry.name), dumpster, std::move(entry.known));
            return;
        }
        if (entry.type != DT_LNK) return;
        const std::string path = level.folder.child(entry.name);
        if (!resolves_inside(path, canonical_)) {
            util::log::debug(kTrackerTarget, "[Scan] Passing over {}: it leads out of the watched folder", path);
            return;
        }
        struct statx st {};
        if (!statx_at(fd, name, 0, st)) return;  // broken link, or unreadable
        if (S_ISREG(st.stx_mode)) {
            if (!dumpster) visit(FoundFile{path, name, level.folder, fd, &st});
        } else if (S_ISDIR(st.stx_mode) && recursive_) {
            enter(fd, name, path, dumpster, nullptr);
        }
    }

    void enter(int parent_fd, const char* name, std::string path, bool dumpster, std::shared_ptr<KnownRead> known) {
        const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        const bool stated = ::fstat(fd, &st) == 0;
        const DirId id{st.st_dev, st.st_ino};
        const bool refused =
            !stated || open_.contains(id) ||
            // A kernel file system mounted below the root (a bind of /proc, say) holds nothing of ours.
            (!stack_.empty() && st.st_dev != stack_.back().id.first && refused_watch_root(path));
        auto entries = refused ? std::nullopt : list(fd);
        if (!entries) {
            ::close(fd);
            return;
        }
        open_.insert(id);
        stack_.push_back({fd, id, Folder(std::move(path), dumpster, std::move(known)), std::move(*entries)});
        look_ahead();
    }

    // The entries of an open folder but "." and "..", each with its type; nothing when it cannot be
    // listed at all. A listing broken off by an error keeps what came before.
    static std::optional<std::vector<Entry>> list(int fd) {
        const int own = ::dup(fd);
        DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
        if (!dir) {
            if (own >= 0) ::close(own);
            return std::nullopt;
        }
        std::vector<Entry> entries;
        while (const struct dirent* found = ::readdir(dir)) {
            const char* name = found->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            unsigned char type = found->d_type;
            if (type == DT_UNKNOWN) {
                struct statx st {};
                if (!statx_at(fd, name, AT_SYMLINK_NOFOLLOW, st)) continue;
                type = S_ISLNK(st.stx_mode)   ? DT_LNK
                       : S_ISREG(st.stx_mode) ? DT_REG
                       : S_ISDIR(st.stx_mode) ? DT_DIR
                                              : DT_UNKNOWN;
            }
            entries.push_back({name, type, nullptr});
        }
        ::closedir(dir);
        return entries;
    }

    // Hands the next folders the walk will enter, deepest level first, to the read-ahead threads.
    void look_ahead() {
        if (!recursive_) return;
        for (auto level = stack_.rbegin(); level != stack_.rend() && ahead_ < kFoldersAhead; ++level) {
            level->looked = std::max(level->looked, level->next);
            for (; level->looked < level->entries.size() && ahead_ < kFoldersAhead; ++level->looked) {
                Entry& entry = level->entries[level->looked];
                // Folders in a dumpster are walked, and their files left alone.
                if (entry.type != DT_DIR || level->folder.in_dumpster() || entry.name == "dumpster") continue;
                entry.known =
                    std::make_shared<KnownRead>(library_, directory_id_, lossy_text(level->folder.child(entry.name)));
                readers_.post(entry.known);
                ++ahead_;
            }
        }
    }

    const std::string& canonical_;
    bool recursive_;
    ReadAhead& readers_;
    const db::Library& library_;
    std::int64_t directory_id_;
    std::vector<Level> stack_;
    std::set<DirId> open_;
    std::size_t ahead_ = 0;  // folders read ahead that the walk has not come to
};

db::Result<std::int64_t> available_file_records(db::Connection& connection) {
    return connection.query_int64(
        "SELECT COUNT(*) FROM image_files WHERE file_exists = 1 AND COALESCE(file_status, 'available') = 'available'");
}

util::ApiResult<void> clean_up(const db::Library& library, const ScanRequest& request, const ScanCounts& counts) {
    if (counts.found == 0) {
        TRY_WITH(pool, db::get_directory_db(library.directory_dbs, request.directory_id), ApiError::internal);
        TRY_WITH(connection, pool.get(), util::pool_error);
        TRY_DB(available, available_file_records(*connection));
        if (available > 0) {
            util::log::warn(kLogTarget,
                            "[TaskQueue] Skipping clean-up for directory #{}: the scan found no files while {} are "
                            "recorded as available",
                            request.directory_id, available);
            return {};
        }
    }
    auto cleaned = clean_deleted_files(library, request.directory_id);
    if (!cleaned) return std::unexpected(ApiError::internal(cleaned.error()));
    return {};
}

util::ApiResult<db::DirectoryCounts> read_counts(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
    TRY_WITH(connection, pool.get(), util::pool_error);
    TRY_DB(counts, db::count_directory(connection.get()));
    return counts;
}

util::ApiResult<void> write_counts(const TaskQueueContext& context, const db::Library& library,
                                   std::int64_t directory_id, const db::DirectoryCounts& counts) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    TRY_DB_OK(db::execute_bound(connection.get(),
                                "UPDATE watch_directories SET last_scanned_at = ?1, image_count = ?2, "
                                "tagged_count = ?3, favorited_count = ?4 WHERE id = ?5",
                                util::to_rfc3339(context.clock->now()), counts.images, counts.tagged, counts.favorited,
                                directory_id));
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
    TRY_WITH(root_check, check_directory_root(library, request.directory_id, *context.clock), ApiError::internal);
    if (root_check.offline) {
        util::log::warn(kLogTarget, "[TaskQueue] Scan of directory #{} skipped: {}", request.directory_id,
                        root_check.reason);
        return counts;
    }
    ImportContext import_context{*context.events, media_tools(), *context.clock, &context.primary()};
    Refused refused;
    std::uint64_t order = 0;  // of the files the walk found
    // The order of each file handed to the imports, which answer in the same order.
    std::deque<std::uint64_t> import_orders;
    ReadAhead readers(request.readers ? *request.readers : scan_reader_count());
    ScanImports imports(import_context, library, request.directory_id, request.fast_import, readers,
                        [&](const std::string& path, const ScanImports::Answer& outcome) {
                            count(counts, refused, outcome, path, import_orders.front());
                            import_orders.pop_front();
                            queue_tagging(context, library, request.directory_id, outcome);
                        });
    Walk walk(*canonical, request.recursive, readers, library, request.directory_id);
    walk.run(request.directory_path, [&](const FoundFile& file) {
        ++order;
        if (!is_supported_media_name(file.name)) {
            if (editing::pass_over_adjust_temporary(library, file.path)) return;
            // The name alone: it is all the refusal looks at.
            if (auto reason = refusal_before_import(std::filesystem::path(file.name)); !reason.empty())
                refused.add(order, lossy_text(file.path), reason);
            return;
        }
        ++counts.found;
        std::string text = lossy_text(file.path);
        // A name that is not valid UTF-8 is looked up by its lossy text, as the import reads it.
        const bool exact = text == file.path;
        // A known file whose time and size still match is what the import would answer "Path
        // already imported" for: its stat, in its open folder, is all the work it gets.
        const KnownFile* known = file.folder.known(readers, library, request.directory_id, text);
        if (!known) {
            import_orders.push_back(order);
            imports.add(file.stat ? FileReading(std::move(text), *file.stat) : FileReading(std::move(text)));
            return;
        }
        struct statx own {};
        const struct statx* st = file.stat;
        if (!st && (exact ? statx_at(file.folder_fd, file.name, 0, own) : statx_at(AT_FDCWD, text.c_str(), 0, own)))
            st = &own;
        if (st && S_ISREG(st->stx_mode) && unchanged_since_import(*known, file_stamp(*st))) {
            ++counts.duplicates;
            return;
        }
        import_orders.push_back(order);
        imports.add(st ? FileReading(std::move(text), *st) : FileReading(std::move(text)));
    });
    imports.finish();
    record_scan_refusals(library.root, request.directory_id, refused.in_walk_order(), refused.total);

    if (request.clean_deleted) {
        TRY_OK(clean_up(library, request, counts));
    }
    TRY(directory_counts, read_counts(library, request.directory_id));
    TRY_OK(write_counts(context, library, request.directory_id, directory_counts));

    util::log::info(kLogTarget, "[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                    request.fast_import ? " (fast)" : "", counts.found, counts.imported, counts.duplicates,
                    counts.errors);
    return counts;
}

}  // namespace mirrowdale::services::task_queue
