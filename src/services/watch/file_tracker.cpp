#include "services/watch/file_tracker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/import/directory_connection.hpp"
#include "services/import/importer.hpp"
#include "services/import/root_containment.hpp"
#include "services/import/staged_file.hpp"
#include "services/import/thumbnail_use.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTrackerLogTarget = "mirrowdale_lib::services::file_tracker";

// 0 when the path's metadata can be read, otherwise the errno of the failure.
int stat_error(const std::string& path, struct stat* out = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (out) *out = st;
        return 0;
    }
    return errno;
}

// Only these mean that nothing lies at the path; every other failure leaves the question open.
bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// ---------------------------------------------------------------------------------------------
// The directory's root folder.

enum class RootState { Online, Unreachable, LooksUnmounted, DeviceChanged, Unknown };

bool is_away(RootState state) {
    return state == RootState::Unreachable || state == RootState::LooksUnmounted || state == RootState::DeviceChanged;
}

std::string_view root_trouble(RootState state) {
    switch (state) {
        case RootState::Unreachable:
            return "cannot be reached";
        case RootState::DeviceChanged:
            return "now lies on another device than when it was scanned";
        default:
            return "looks like a mount point without its drive";
    }
}

// Read from library.db, before any connection of the directory is taken: nothing here holds one
// pool's connection while it waits on another's.
std::optional<std::string> directory_root(const db::Library& library, std::int64_t directory_id) {
    auto root = directory_root_path(library, directory_id);
    if (!root) return std::nullopt;
    return std::move(*root);
}

// A root seen on a device of its own is remembered in the library, beside the directory's
// database, so that after a restart the bare mount point is still recognised as one.
fs::path mount_marker(const db::Library& library, std::int64_t directory_id) {
    return library.directory_dbs.directories_folder() / fmt::format("{}.mountpoint", directory_id);
}

// The device the root lay on when it was last seen with its files: "{device}\n{root}".
fs::path device_record(const db::Library& library, std::int64_t directory_id) {
    return library.directory_dbs.directories_folder() / fmt::format("{}.device", directory_id);
}

std::optional<std::string> read_small_file(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > 64 * 1024) return std::nullopt;
    std::string held(size, '\0');
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return std::nullopt;
    bool read = std::fread(held.data(), 1, held.size(), f) == held.size();
    std::fclose(f);
    if (!read) return std::nullopt;
    return held;
}

bool marker_names(const fs::path& marker, const std::string& root) { return read_small_file(marker) == root; }

std::string device_text(dev_t device, const std::string& root) { return fmt::format("{}\n{}", device, root); }

// The recorded device of this root, or nothing when none is recorded for it.
std::optional<dev_t> recorded_device(const db::Library& library, std::int64_t directory_id, const std::string& root) {
    auto held = read_small_file(device_record(library, directory_id));
    if (!held) return std::nullopt;
    auto newline = held->find('\n');
    if (newline == std::string::npos || held->substr(newline + 1) != root) return std::nullopt;
    try {
        return static_cast<dev_t>(std::stoull(held->substr(0, newline)));
    } catch (...) {
        return std::nullopt;
    }
}

bool folder_is_empty(const std::string& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    return !ec && it == fs::directory_iterator();
}

// A spread of the files the directory records, each with the size recorded for it: what tells
// the drive back under a new device number from another file system mounted in its place.
struct RecordedFile {
    std::string path;
    std::optional<std::int64_t> size;
};

constexpr std::size_t kReturnSample = 32;

// Read on a connection of its own, opened read-only on the directory's database file: the callers
// that ask whether a root is away may hold one of the directory's pooled connections already, and
// this runs only when the root's device number changed. Empty for a directory without a database
// yet; nothing when its database cannot be read.
std::optional<std::vector<RecordedFile>> recorded_sample(const db::Library& library, std::int64_t directory_id) {
    const auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return ec ? std::nullopt : std::optional(std::vector<RecordedFile>{});
    auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::nullopt;
    auto rows = db::query_all(
        *conn,
        "SELECT path, size FROM (SELECT f.original_path AS path, i.file_size AS size, "
        "row_number() OVER (ORDER BY f.id) AS n, COUNT(*) OVER () AS total FROM image_files f "
        "JOIN images i ON i.id = f.image_id WHERE f.file_status IN ('available', 'drive_offline') "
        "AND f.original_path IS NOT NULL) WHERE (n - 1) % MAX(1, total / ?1) = 0 LIMIT ?1",
        [](db::Statement& st) {
            return RecordedFile{st.column_string(0),
                                st.column_is_null(1) ? std::nullopt : std::optional(st.column_int64(1))};
        },
        static_cast<std::int64_t>(kReturnSample));
    if (!rows) return std::nullopt;
    return std::move(*rows);
}

// Whether most of the sampled files are there as regular files of their recorded sizes. An
// empty sample holds nothing to recognise the drive by.
bool holds_recorded_files(const std::vector<RecordedFile>& sample) {
    std::size_t found = 0;
    for (const auto& file : sample) {
        struct stat st {};
        if (stat_error(file.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (file.size && *file.size != static_cast<std::int64_t>(st.st_size)) continue;
        ++found;
    }
    return !sample.empty() && found * 2 > sample.size();
}

struct RootLook {
    RootState state = RootState::Unknown;
    std::string root;
    dev_t device = 0;
    bool own_device = false;  // the root lies on another device than its parent
};

// Looks at the root (as read from library.db) without writing anything.
RootLook look_at_root(const db::Library& library, std::int64_t directory_id, const std::optional<std::string>& root,
                      bool has_available_files) {
    RootLook look;
    if (!root || root->empty()) return look;
    look.root = *root;
    struct stat st {};
    if (stat_error(*root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        look.state = RootState::Unreachable;
        return look;
    }
    look.device = st.st_dev;

    fs::path parent = fs::path(*root).lexically_normal().parent_path();
    struct stat parent_st {};
    bool parent_known =
        !parent.empty() && parent != fs::path(*root).lexically_normal() && stat_error(parent.string(), &parent_st) == 0;
    look.own_device = parent_known && st.st_dev != parent_st.st_dev;
    auto recorded = recorded_device(library, directory_id, *root);
    if (parent_known && !look.own_device && marker_names(mount_marker(library, directory_id), *root)) {
        look.state = RootState::LooksUnmounted;
        return look;
    }
    if (recorded && *recorded != st.st_dev) {
        // Its drive is away and the bare mount point shows, or another file system is mounted
        // where the recorded one was: unless the root holds the files recorded for it. Removable
        // disks, encrypted volumes and network or FUSE mounts come back under a new device number
        // after an ordinary re-plug; such a root is the drive back, and its new device is recorded.
        const bool bare = parent_known && !look.own_device;
        if (!folder_is_empty(*root)) {
            // With no file recorded there is nothing to lose: a root on a mount of its own is taken
            // as back, a bare mount point stays away.
            auto sample = recorded_sample(library, directory_id);
            if (sample && (holds_recorded_files(*sample) || (sample->empty() && !bare))) {
                look.state = RootState::Online;
                return look;
            }
        }
        look.state = bare ? RootState::LooksUnmounted : RootState::DeviceChanged;
        return look;
    }
    look.state = has_available_files && folder_is_empty(*root) ? RootState::LooksUnmounted : RootState::Online;
    return look;
}

// Remembers where an online root lies: its device, and that it is a mount point when it is one.
void remember_root(const db::Library& library, std::int64_t directory_id, const RootLook& look) {
    if (look.state != RootState::Online || look.root.empty()) return;
    const auto text = device_text(look.device, look.root);
    if (read_small_file(device_record(library, directory_id)) != text)
        (void)publish_file(device_record(library, directory_id), text);
    auto marker = mount_marker(library, directory_id);
    if (look.own_device && !marker_names(marker, look.root)) (void)publish_file(marker, look.root);
}

// ---------------------------------------------------------------------------------------------
// Rows and drops.

struct ExpectedFile {
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::string path;
    // Recorded as there, or as on a drive that is away: a file the directory expects to find.
    bool available = false;
};

std::expected<std::vector<ExpectedFile>, std::string> read_references(db::Connection& conn, std::string_view where) {
    TRY_DB(read, db::query_all(
                     conn,
                     fmt::format("SELECT id, image_id, original_path, file_status IN ('available', 'drive_offline') "
                                 "FROM image_files{} ORDER BY id",
                                 where),
                     [](db::Statement& st) -> std::optional<ExpectedFile> {
                         if (st.column_is_null(2)) return std::nullopt;
                         return ExpectedFile{st.column_int64(0), st.column_int64(1), st.column_string(2),
                                             st.column_int64(3) != 0};
                     }));
    std::vector<ExpectedFile> rows;
    for (auto& row : read)
        if (row) rows.push_back(std::move(*row));
    return rows;
}

// Drops one reference, and its image when no other reference remains, in one transaction; answers
// the content hash of the image that went, whose thumbnail the caller removes once it has given
// the connection back. A count or hash that cannot be read fails the drop, which is rolled back:
// dropping the image on a guess would cascade to its tags and to references we know nothing
// about, and keeping it would leave an image with no file.
std::expected<std::optional<std::string>, std::string> drop_reference(db::Connection& conn, std::int64_t row_id,
                                                                      std::int64_t image_id) {
    TRY_DB(tx, db::Transaction::begin(conn));
    TRY_DB(others, db::query_one(
                       conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2",
                       [](db::Statement& st) { return st.column_int64(0); }, image_id, row_id));
    TRY_DB_OK(db::execute_bound(conn, "DELETE FROM image_files WHERE id = ?1", row_id));
    std::optional<std::string> hash;
    if (others.value_or(0) == 0) {
        TRY_DB(stored, db::query_one(
                           conn, "SELECT file_hash FROM images WHERE id = ?1",
                           [](db::Statement& st) { return st.column_optional_text(0); }, image_id));
        if (stored) hash = std::move(*stored);
        TRY_DB_OK(db::execute_bound(conn, "DELETE FROM images WHERE id = ?1", image_id));
    }
    TRY_DB_OK(tx.commit());
    return hash;
}

bool any_available(const std::vector<ExpectedFile>& rows) {
    for (const auto& r : rows) {
        if (r.available) return true;
    }
    return false;
}

// The stat error of each reference's path, in row order.
std::vector<int> stat_all(const std::vector<ExpectedFile>& rows) {
    std::vector<int> errors;
    errors.reserve(rows.size());
    for (const auto& r : rows) errors.push_back(stat_error(r.path));
    return errors;
}

// Most of the files recorded as available gone at once is a drive that went away (or a folder
// unmounted under the root), not a user deleting pictures: nothing is dropped then.
constexpr std::size_t kFewestMissingForOffline = 3;

struct MissingTally {
    std::size_t available = 0;
    std::size_t gone = 0;
    bool most_gone() const { return gone >= kFewestMissingForOffline && gone * 2 > available; }
};

MissingTally tally_missing(const std::vector<ExpectedFile>& rows, const std::vector<int>& errors) {
    MissingTally tally;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].available) continue;
        ++tally.available;
        if (is_gone(errors[i])) ++tally.gone;
    }
    return tally;
}

// Below this many files recorded as available every one is looked at; above it, a spread of this
// many at even steps.
constexpr std::size_t kRootSample = 256;

// The tally of an even spread (by row id) of the files recorded as available, when it shows at
// most a quarter of them gone: the whole set then cannot be mostly gone unless the missing files
// fall exactly between the steps. Nothing for a small directory, a spread with more gone, or a
// failed read (all files are counted then). Reads one count and one row for each step, not the
// directory's every row.
std::optional<MissingTally> sampled_tally(db::Connection& conn) {
    constexpr std::string_view kExpected =
        "file_status IN ('available', 'drive_offline') AND original_path IS NOT NULL";
    struct Span {
        std::int64_t count, first, last;
    };
    auto range =
        db::query_one(conn, fmt::format("SELECT COUNT(*), MIN(id), MAX(id) FROM image_files WHERE {}", kExpected),
                      [](db::Statement& st) {
                          return Span{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
                      });
    if (!range || !*range || (*range)->count < static_cast<std::int64_t>(4 * kRootSample)) return std::nullopt;
    const std::int64_t first = (*range)->first, last = (*range)->last;
    static const std::string probe =
        fmt::format("SELECT original_path FROM image_files WHERE id >= ?1 AND {} ORDER BY id LIMIT 1", kExpected);
    MissingTally tally;
    for (std::size_t k = 0; k < kRootSample; ++k) {
        const auto id = first + static_cast<std::int64_t>((static_cast<__int128>(last - first) * k) / kRootSample);
        auto path = db::query_one(
            db::kept, conn, probe, [](db::Statement& st) { return st.column_string(0); }, id);
        if (!path) return std::nullopt;
        if (!*path) continue;
        ++tally.available;
        if (is_gone(stat_error(**path))) ++tally.gone;
    }
    if (tally.available == 0 || tally.gone * 4 > tally.available) return std::nullopt;
    return tally;
}

// The root's state once the files are counted in: a changed device that still holds most of the
// files is the same drive under a new number, and the device is recorded afresh; most files gone
// at once counts as a drive that is away.
struct Verdict {
    RootState state = RootState::Unknown;
    bool most_gone = false;
    std::string reason;
    bool away() const { return is_away(state) || most_gone; }
};

Verdict judge_root(const db::Library& library, std::int64_t directory_id, const std::optional<std::string>& root,
                   bool any_available, const MissingTally& tally) {
    auto look = look_at_root(library, directory_id, root, any_available);
    if (look.state == RootState::DeviceChanged && tally.available > 0 && !tally.most_gone())
        look.state = RootState::Online;
    remember_root(library, directory_id, look);
    Verdict verdict{look.state, look.state == RootState::Online && tally.most_gone(), {}};
    if (is_away(look.state)) {
        verdict.reason = fmt::format("its root {}", root_trouble(look.state));
    } else if (verdict.most_gone) {
        verdict.reason = fmt::format("{} of its {} files went missing at once", tally.gone, tally.available);
    }
    return verdict;
}

// Marks the references whose files are not there as on an offline drive; answers how many.
std::expected<std::uint64_t, std::string> mark_gone_offline(db::Connection& conn, const std::vector<ExpectedFile>& rows,
                                                            const std::vector<int>& errors, const util::Clock& clock) {
    std::uint64_t marked = 0;
    const auto now = util::to_rfc3339(clock.now());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (errors[i] == 0) continue;
        TRY_DB_OK(db::execute_bound(
            conn, "UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2", now,
            rows[i].id));
        ++marked;
    }
    return marked;
}

// References marked as on an offline drive whose files are back become available again.
std::expected<std::uint64_t, std::string> restore_returned(db::Connection& conn) {
    TRY(offline, read_references(conn, " WHERE file_status = 'drive_offline'"));
    std::uint64_t restored = 0;
    for (const auto& ref : offline) {
        if (stat_error(ref.path) != 0) continue;
        TRY_DB_OK(db::execute_bound(
            conn, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", ref.id));
        ++restored;
    }
    return restored;
}

}  // namespace

PathAvailability classify_missing_path(const std::string& path) {
    int err = stat_error(path);
    if (err == 0) return PathAvailability::Available;
    if (!is_gone(err)) return PathAvailability::Unknown;
    // The nearest existing parent tells a deleted file from a folder tree that is away; the file
    // system root itself is never asked, as it always exists.
    fs::path current(path);
    for (;;) {
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current || parent == "/") return PathAvailability::DriveOffline;
        int parent_err = stat_error(parent.string());
        if (parent_err == 0) return PathAvailability::Missing;
        if (!is_gone(parent_err)) return PathAvailability::Unknown;
        current = parent;
    }
}

std::expected<std::optional<std::string>, std::string> drop_file_reference(db::Connection& conn,
                                                                           const std::string& path) {
    // query_one finalizes its statement, which ends the read before the write transaction starts.
    TRY_DB(found, db::query_one(
                      conn, "SELECT id, image_id FROM image_files WHERE original_path = ?1",
                      [](db::Statement& st) {
                          return std::pair{st.column_int64(0), st.column_int64(1)};
                      },
                      path));
    if (!found) return std::nullopt;
    return drop_reference(conn, found->first, found->second);
}

std::expected<void, std::string> remove_file_reference(const db::Library& library, const std::string& path,
                                                       std::int64_t directory_id) {
    std::expected<std::optional<std::string>, std::string> dropped;
    {
        TRY(opened, open_directory(library, directory_id));
        dropped = drop_file_reference(opened.conn.get(), path);
    }
    TRY(hash, std::move(dropped));
    if (hash) remove_unused_thumbnail(library, *hash);
    return {};
}

std::expected<RootCheck, std::string> check_directory_root(const db::Library& library, std::int64_t directory_id,
                                                           const util::Clock& clock) {
    const auto root = directory_root(library, directory_id);
    TRY(opened, open_directory(library, directory_id));
    db::Connection& conn = opened.conn.get();
    // The scan that follows stats every file itself: the root is judged on a spread of the files
    // first, and only a spread that shows many gone (or an offline root) has every file looked at.
    std::vector<ExpectedFile> rows;
    std::vector<int> errors;
    auto read_all = [&]() -> std::expected<void, std::string> {
        TRY(read, read_references(conn, " WHERE file_status IN ('available', 'drive_offline')"));
        rows = std::move(read);
        errors = stat_all(rows);
        return {};
    };
    auto tally = sampled_tally(conn);
    bool any = tally.has_value();
    if (!tally) {
        TRY_OK(read_all());
        tally = tally_missing(rows, errors);
        any = any_available(rows);
    }
    auto verdict = judge_root(library, directory_id, root, any, *tally);
    RootCheck check;
    if (verdict.away()) {
        if (any && rows.empty()) TRY_OK(read_all());
        TRY(marked, mark_gone_offline(conn, rows, errors, clock));
        check.offline = true;
        check.marked_offline = marked;
        check.reason = verdict.reason;
        util::log::warn(kTrackerLogTarget,
                        "[FileTracker] Directory {} looks offline: {}; its records are kept ({} marked as on an "
                        "offline drive)",
                        directory_id, verdict.reason, marked);
        return check;
    }
    TRY(restored, restore_returned(conn));
    check.restored = restored;
    if (restored > 0)
        util::log::info(kTrackerLogTarget, "[FileTracker] Directory {} is back: {} file references available again",
                        directory_id, restored);
    return check;
}

void record_root_device(const db::Library& library, std::int64_t directory_id) {
    auto look = look_at_root(library, directory_id, directory_root(library, directory_id), false);
    remember_root(library, directory_id, look);
}

void forget_root_device(const db::Library& library, std::int64_t directory_id) {
    std::error_code ec;
    fs::remove(device_record(library, directory_id), ec);
    fs::remove(mount_marker(library, directory_id), ec);
}

bool directory_is_offline(const db::Library& library, std::int64_t directory_id) {
    auto look = look_at_root(library, directory_id, directory_root(library, directory_id), false);
    return is_away(look.state);
}

std::optional<std::string> directory_offline_reason(const db::Library& library, std::int64_t directory_id,
                                                    std::size_t expected, std::size_t gone) {
    auto verdict = judge_root(library, directory_id, directory_root(library, directory_id), expected > 0,
                              MissingTally{expected, gone});
    if (!verdict.away()) return std::nullopt;
    return verdict.reason;
}

namespace {

std::expected<CleanupCounts, std::string> clean_deleted_with(const db::Library& library, std::int64_t directory_id,
                                                             std::vector<std::string>& dropped_hashes) {
    const auto root = directory_root(library, directory_id);
    TRY(opened, open_directory(library, directory_id));
    db::Connection& conn = opened.conn.get();
    TRY(rows, read_references(conn, ""));
    auto errors = stat_all(rows);

    CleanupCounts counts;
    if (auto verdict = judge_root(library, directory_id, root, any_available(rows), tally_missing(rows, errors));
        verdict.away()) {
        util::log::warn(kTrackerLogTarget, "[FileTracker] Skipping clean-up of directory {}: {}; its records are kept",
                        directory_id, verdict.reason);
        TRY_OK(mark_gone_offline(conn, rows, errors, util::real_clock()));
        counts.skipped_offline_root = true;
        return counts;
    }
    TRY_OK(restore_returned(conn));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& ref = (rows)[i];
        int err = errors[i];
        if (err == 0) continue;
        if (!is_gone(err)) {
            ++counts.kept_unreadable;
            util::log::debug(kTrackerLogTarget, "[FileTracker] Keeping {}: {}", ref.path, std::strerror(err));
            continue;
        }
        TRY(dropped, drop_reference(conn, ref.id, ref.image_id));
        if (dropped) dropped_hashes.push_back(std::move(*dropped));
        ++counts.removed;
    }
    if (counts.kept_unreadable > 0) {
        util::log::warn(kTrackerLogTarget,
                        "[FileTracker] Kept {} file references of directory {} that could not be checked",
                        counts.kept_unreadable, directory_id);
    }
    return counts;
}

std::expected<DirectoryVerifyCounts, std::string> verify_with(const db::Library& library, std::int64_t directory_id,
                                                              const util::Clock& clock,
                                                              std::vector<std::string>& dropped_hashes) {
    const auto root = directory_root(library, directory_id);
    TRY(opened, open_directory(library, directory_id));
    db::Connection& conn = opened.conn.get();
    TRY(rows, read_references(conn, " WHERE file_status != 'drive_offline'"));

    auto verdict = judge_root(library, directory_id, root, any_available(rows), tally_missing(rows, stat_all(rows)));
    bool root_away = verdict.away();
    if (root_away) {
        util::log::warn(kTrackerLogTarget,
                        "[FileTracker] Directory {}: {}; its missing files are kept as on an offline drive",
                        directory_id, verdict.reason);
    }

    DirectoryVerifyCounts counts;
    if (!root_away) {
        TRY(restored, restore_returned(conn));
        counts.verified += restored;
    }
    auto mark_offline = [&](const ExpectedFile& ref) -> std::expected<void, std::string> {
        TRY_DB_OK(db::execute_bound(
            conn, "UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2",
            util::to_rfc3339(clock.now()), ref.id));
        return {};
    };
    for (const auto& ref : rows) {
        auto availability = classify_missing_path(ref.path);
        if (root_away && availability != PathAvailability::Available) availability = PathAvailability::DriveOffline;
        std::expected<void, std::string> done;
        switch (availability) {
            case PathAvailability::Available:
                TRY_DB_OK(db::execute_bound(
                    conn, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", ref.id));
                ++counts.verified;
                break;
            case PathAvailability::DriveOffline: done = mark_offline(ref); break;
            case PathAvailability::Missing: {
                TRY(dropped, drop_reference(conn, ref.id, ref.image_id));
                if (dropped) dropped_hashes.push_back(std::move(*dropped));
                ++counts.deleted;
                break;
            }
            case PathAvailability::Unknown: ++counts.unchecked; break;
        }
        TRY_OK(done);
    }
    // A drive that was away is back once its files are: their records become available again.
    // The rest are counted whether this run or an earlier one marked them: the answer tells how
    // much of the directory lies on a drive that is away, so a second look at an unplugged drive
    // does not read as a directory with nothing amiss.
    TRY(offline, read_references(conn, " WHERE file_status = 'drive_offline'"));
    for (const auto& ref : offline) {
        if (classify_missing_path(ref.path) != PathAvailability::Available) {
            ++counts.drive_offline;
            continue;
        }
        TRY_DB_OK(db::execute_bound(
            conn, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", ref.id));
        ++counts.verified;
    }
    return counts;
}

}  // namespace

std::expected<CleanupCounts, std::string> clean_deleted_files(const db::Library& library, std::int64_t directory_id) {
    // The thumbnails of the images that went are looked at once, after the connection is back.
    std::vector<std::string> dropped_hashes;
    auto counted = clean_deleted_with(library, directory_id, dropped_hashes);
    remove_unused_thumbnails(library, dropped_hashes);
    return counted;
}

std::expected<DirectoryVerifyCounts, std::string> verify_directory_files(const db::Library& library,
                                                                         std::int64_t directory_id,
                                                                         const util::Clock& clock) {
    std::vector<std::string> dropped_hashes;
    auto counted = verify_with(library, directory_id, clock, dropped_hashes);
    remove_unused_thumbnails(library, dropped_hashes);
    return counted;
}

}  // namespace mirrowdale::services
