#pragma once
// Videos recorded before the library took a video's size as it is shown kept the size as stored:
// a phone video recorded upright is stored on its side (1280x720 with a quarter turn) and was
// recorded 1280x720, while its picture and thumbnail are upright. The backfill looks at each
// database of a library once: every video whose row still holds its stored size is probed again
// and given the size a player shows, as an import now records it.
//
// A database whose videos have all been looked at is marked in SQLite's `user_version`, which
// nothing else of the library uses, and later starts pass it by. A file that is not there is never
// probed. A directory whose drive is away is passed by whole and stays unmarked, as does a
// database holding a video recorded on a drive that is away and not there: a later start finds
// the drive back. Any other file that is not there is gone, and does not hold its database back.
//
// Blocking, for a thread of its own: one probe at a time, in this process (no ffprobe to start),
// and a pooled connection held only for a short read or write, never while a probe runs, so the
// library goes on answering meanwhile. The start-up job runs at idle priority.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/library.hpp"
#include "db/pool.hpp"
#include "services/media/media_probe.hpp"

namespace mirrowdale::services {

// The `user_version` of a database whose videos all record the size they are shown at.
inline constexpr std::int64_t kDisplayedSizesRecorded = 1;

// The probe of one video file; nothing when it cannot be read.
using VideoProbe = std::function<std::optional<MediaProbe>(const std::filesystem::path&)>;

struct DisplayedSizeBackfill {
    std::size_t probed = 0;  // videos probed again
    std::size_t absent = 0;  // videos whose file is not there, not probed
    std::size_t turned = 0;  // rows given their shown size
    bool marked = false;     // the database is marked as done (now or before)
};

// One database: `library.db` (its own images) or a directory database. The database's error text
// when a read or write fails; what was written before it stays (each row stands on its own).
std::expected<DisplayedSizeBackfill, std::string> backfill_displayed_sizes(const db::DbPool& pool,
                                                                           const VideoProbe& probe);

// `library.db` and the database of every watched directory of the library, each logged when it
// changed something or failed.
void backfill_library_displayed_sizes(const db::Library& library, const VideoProbe& probe);

// The first video stream of ffprobe's "-of default" sections as the in-process probe writes them:
// its stored size, the rotation in its side data and the container's duration. Nothing without a
// video stream of whole width and height.
std::optional<MediaProbe> read_probe_sections(std::string_view text);

// The probe the start-up job runs: in this process, else ffprobe.
std::optional<MediaProbe> probe_shown_size(const std::filesystem::path& path);

// Runs the backfill of these libraries with `probe_shown_size` on a thread of its own, at idle
// priority, and returns at once.
void start_displayed_size_backfill(std::vector<db::LibraryRef> libraries);

}  // namespace mirrowdale::services
