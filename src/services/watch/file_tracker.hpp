#pragma once
// Keeps the file references of a directory database (rows of `image_files`) in step with the
// disk after files vanish, and tells a deleted file from one on a drive that is not there.
//
// Dropping a reference follows one rule everywhere: the row goes, and when it was the image's
// last reference the image goes too (its tags by the schema's cascade), then its thumbnail file.
// Each drop is one transaction.
//
// What it promises: a reference is dropped only when the file system says the file is really gone
// (no such file, or a path component that is not a folder). A file that cannot be read for any
// other reason (no permission, an I/O error) keeps its reference. When the directory's root cannot
// be reached, or looks like a mount point whose drive is away (the root folder is empty while
// files are recorded as available, the root used to be a mount point and now lies on its
// parent's device, or it lies on another device than the one recorded at its last scan and does
// not hold most of a spread of its recorded files at their recorded sizes), or when most of its
// files went missing at once, the directory counts as offline: nothing is dropped,
// the files that are not there are marked as on an offline drive, with a Warn line. When the
// drive is back, whatever its device number now, its new device is recorded and those references
// become available again. An unplugged drive never costs the
// user a tag or a favourite.
//
// Nothing here broadcasts events or changes the cached counts of `watch_directories`. Everything
// blocks on the file system and SQLite.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "util/time.hpp"

namespace mirrowdale::services {

enum class PathAvailability {
    Available,     // the path's metadata can be read
    Missing,       // the path is gone, but a parent folder below the file system root exists
    DriveOffline,  // neither the path nor any parent folder below the root exists
    Unknown,       // the file system would not say (no permission, I/O error)
};

// Never fails; symbolic links are followed.
PathAvailability classify_missing_path(const std::string& path);

struct DirectoryVerifyCounts {
    std::uint64_t verified = 0;       // found and marked available
    std::uint64_t deleted = 0;        // dropped because the file is gone
    std::uint64_t drive_offline = 0;  // lying on an offline drive once done, marked now or before
    std::uint64_t unchecked = 0;      // left as they were: the file system would not say
};

struct CleanupCounts {
    std::uint64_t removed = 0;          // references dropped because their files are gone
    std::uint64_t kept_unreadable = 0;  // kept: their files could not be checked
    bool skipped_offline_root = false;  // nothing was checked: the directory's root is away
};

// What a look at a directory's root found before a scan.
struct RootCheck {
    bool offline = false;
    std::string reason;                // why it counts as offline
    std::uint64_t marked_offline = 0;  // references marked as on an offline drive now
    std::uint64_t restored = 0;        // references whose files came back
};

// Looks at the root and the directory's available files: an offline directory gets its missing
// files marked as on an offline drive (nothing is dropped); an online one has its device
// recorded and the references whose files came back made available again. Errors: the directory
// database's opening error, "Database error: {}".
std::expected<RootCheck, std::string> check_directory_root(const db::Library& library, std::int64_t directory_id,
                                                           const util::Clock& clock = util::real_clock());

// Records the device the directory's root lies on now (at the time it is added). Failures are
// passed over: the next scan records it.
void record_root_device(const db::Library& library, std::int64_t directory_id);

// Forgets what was remembered of the directory's root (its device, that it was a mount point),
// when the directory is removed: a directory added later under the same id starts afresh.
void forget_root_device(const db::Library& library, std::int64_t directory_id);

// Whether the directory's root is away as far as its folder and devices tell (no file is
// counted). Writes nothing.
bool directory_is_offline(const db::Library& library, std::int64_t directory_id);

// The judgement that verification and clean-up make before forgetting records, for other passes
// that would forget records of missing files (repair): whether the directory is offline, from
// its root (unreachable, a bare mount point, another device than the one recorded) and from the
// share of its `expected` references (recorded as available or on an offline drive) that such a
// pass would drop as `gone`. The reason when it is offline, nothing when it is online (its device
// is recorded then). Writes no record.
std::optional<std::string> directory_offline_reason(const db::Library& library, std::int64_t directory_id,
                                                    std::size_t expected, std::size_t gone);

// Drops the reference of exactly this path; a path without reference is a success. The file
// itself is not looked at. Errors: the directory database's opening error,
// "Connection pool error: {}", "Database error: {}".
std::expected<void, std::string> remove_file_reference(const db::Library& library, const std::string& path,
                                                       std::int64_t directory_id);

// The same drop on a connection of the directory that the caller holds: answers the content hash
// of the image that went with it, whose thumbnail the caller passes to `remove_unused_thumbnails`
// once it has given the connection back (nothing when no image went). Errors: "Database error: {}".
std::expected<std::optional<std::string>, std::string> drop_file_reference(db::Connection& conn,
                                                                           const std::string& path);

// Drops the references of the directory's files that are gone. A failing statement stops the
// run; references dropped before it stay dropped.
std::expected<CleanupCounts, std::string> clean_deleted_files(const db::Library& library, std::int64_t directory_id);

// Checks every reference not yet marked as on an offline drive: marks the existing ones
// available, the ones on an away drive "drive_offline" (stamping `last_verified_at` with the
// clock's RFC 3339 time), and drops the ones that are gone.
std::expected<DirectoryVerifyCounts, std::string> verify_directory_files(const db::Library& library,
                                                                         std::int64_t directory_id,
                                                                         const util::Clock& clock = util::real_clock());

}  // namespace mirrowdale::services
