#include "services/media/displayed_sizes.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "services/media/media_files.hpp"
#include "services/transcode/in_process_probe.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/outside_lane.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "mirrowdale_lib::services::media";
// As long as one ffprobe run may take.
constexpr std::chrono::milliseconds kProbeLimit{30'000};

// The condition that picks a file of a video by its name: the extensions `is_video_file` knows.
std::string video_path_condition(std::string_view column) {
    std::string condition;
    for (auto extension : video_extensions())
        condition += fmt::format("{}lower({}) LIKE '%.{}'", condition.empty() ? "" : " OR ", column, extension);
    return "(" + condition + ")";
}

// One video with a size on record and a file that should be there.
struct RecordedVideo {
    std::int64_t id = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string path;
    bool on_drive_away = false;  // recorded on a drive that was away when the library last looked
};

// Every recorded video whose file should be there, those recorded on a drive that was away too
// (it may be back): each file is looked at before it is probed.
std::string videos_sql() {
    return fmt::format(
        "SELECT i.id, i.width, i.height, MIN(f.original_path), "
        "MAX(COALESCE(f.file_status, '') = 'drive_offline') FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE i.width IS NOT NULL AND i.height IS NOT NULL AND f.file_exists = 1 AND {} GROUP BY i.id ORDER BY i.id",
        video_path_condition("f.original_path"));
}

std::expected<std::vector<RecordedVideo>, std::string> recorded_videos(const db::DbPool& pool) {
    TRY(connection, pool.get());
    auto read = [](db::Statement& s) {
        return RecordedVideo{s.column_int64(0), s.column_int64(1), s.column_int64(2), s.column_string(3),
                             s.column_int64(4) != 0};
    };
    return db::query_all(*connection, videos_sql(), read);
}

bool file_there(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::expected<DisplayedSizeBackfill, std::string> backfill_displayed_sizes(const db::DbPool& pool,
                                                                           const VideoProbe& probe) {
    DisplayedSizeBackfill done;
    {
        TRY(connection, pool.get());
        TRY(version, connection->query_int64("PRAGMA user_version"));
        if (version >= kDisplayedSizesRecorded) {
            done.marked = true;
            return done;
        }
    }
    TRY(videos, recorded_videos(pool));
    bool some_away = false;
    for (const auto& video : videos) {
        // A file that is not there is never probed: the probe could only fail, at the cost of
        // one that reads a file. One on a drive that is away waits for it, and keeps the database
        // unmarked; any other is gone, and the scan that finds it so drops it or takes it in
        // afresh (an import records the shown size).
        if (!file_there(video.path)) {
            ++done.absent;
            some_away = some_away || video.on_drive_away;
            continue;
        }
        auto probed = probe(video.path);
        ++done.probed;
        if (!probed) continue;
        const bool stored_size =
            video.width == std::int64_t{probed->width} && video.height == std::int64_t{probed->height};
        if (!probed->turned() || !stored_size || probed->width == probed->height) continue;
        TRY(connection, pool.get());
        // Only a row that still holds the stored size: one changed meanwhile (its file written
        // again and imported afresh) has its own size on record.
        auto changed =
            db::execute_counted(*connection,
                                "UPDATE images SET width = ?1, height = ?2 WHERE id = ?3 AND width = ?4 "
                                "AND height = ?5",
                                std::int64_t{probed->displayed_width()}, std::int64_t{probed->displayed_height()},
                                video.id, video.width, video.height);
        if (!changed) return std::unexpected(changed.error());
        done.turned += static_cast<std::size_t>(*changed);
    }
    if (some_away) return done;
    TRY(connection, pool.get());
    if (auto marked = connection->exec(fmt::format("PRAGMA user_version = {}", kDisplayedSizesRecorded)); !marked)
        return std::unexpected(marked.error());
    done.marked = true;
    return done;
}

void backfill_library_displayed_sizes(const db::Library& library, const VideoProbe& probe) {
    auto report = [&](const std::string& where, const std::expected<DisplayedSizeBackfill, std::string>& result) {
        if (!result) {
            util::log::warn(kLogTarget, "[Library] Cannot record the shown size of the videos in {}: {}", where,
                            util::escape_log_text(result.error()));
        } else if (result->turned > 0) {
            util::log::info(kLogTarget, "[Library] Recorded the shown size of {} turned video(s) in {}", result->turned,
                            where);
        }
    };
    report(fmt::format("library {}", library.name), backfill_displayed_sizes(library.pool, probe));

    std::vector<std::int64_t> directories;
    {
        auto connection = library.pool.get();
        if (!connection) {
            report("its directories", std::unexpected(connection.error()));
            return;
        }
        auto ids = db::query_all(**connection, "SELECT id FROM watch_directories ORDER BY id",
                                 [](db::Statement& s) { return s.column_int64(0); });
        if (!ids) {
            report("its directories", std::unexpected(ids.error()));
            return;
        }
        directories = std::move(*ids);
    }
    for (const auto id : directories) {
        // A directory removed meanwhile gets no database made for it here.
        std::error_code ec;
        if (!fs::exists(library.directory_dbs.directories_folder() / fmt::format("{}.db", id), ec)) continue;
        // One on a drive that is away waits for it: none of its files is looked at, and its
        // database stays unmarked until a start finds the drive back.
        if (directory_is_offline(library, id)) continue;
        auto pool = db::get_directory_db(library.directory_dbs, id);
        const auto where = fmt::format("directory {}", id);
        if (!pool) {
            report(where, std::unexpected(pool.error()));
            continue;
        }
        report(where, backfill_displayed_sizes(*pool, probe));
    }
}

std::optional<MediaProbe> read_probe_sections(std::string_view text) {
    // "[STREAM]" … "[/STREAM]" once a stream, then "[FORMAT]" … "[/FORMAT]"; a video stream's
    // rotation sits in a section of its own inside it ("[SIDE_DATA]").
    struct Stream {
        bool video = false;
        std::optional<std::uint32_t> width, height;
        std::int32_t rotation = 0;
    };
    auto number = [](std::string_view value) -> std::optional<long long> {
        long long n = 0;
        const auto* end = value.data() + value.size();
        auto [at, ec] = std::from_chars(value.data(), end, n);
        if (ec != std::errc() || at != end) return std::nullopt;
        return n;
    };
    auto dimension = [&](std::string_view value) -> std::optional<std::uint32_t> {
        auto n = number(value);
        if (!n || *n < 0 || *n > 0xFFFFFFFFll) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    };
    std::optional<Stream> first_video;
    std::optional<double> duration;
    Stream stream;
    std::vector<std::string_view> open;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with("[/")) {
            if (open.empty()) continue;
            if (open.size() == 1 && open.front() == "[STREAM]" && stream.video && !first_video) first_video = stream;
            open.pop_back();
            continue;
        }
        if (line.starts_with('[')) {
            if (open.empty()) stream = {};
            open.push_back(line);
            continue;
        }
        const auto equals = line.find('=');
        if (open.empty() || equals == std::string_view::npos) continue;
        const auto key = line.substr(0, equals), value = line.substr(equals + 1);
        if (open.front() == "[FORMAT]" && open.size() == 1 && key == "duration") {
            double seconds = 0;
            auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (ec == std::errc() && at == value.data() + value.size()) duration = seconds;
        } else if (open.front() == "[STREAM]" && open.size() == 1) {
            if (key == "codec_type") stream.video = value == "video";
            if (key == "width") stream.width = dimension(value);
            if (key == "height") stream.height = dimension(value);
        } else if (open.front() == "[STREAM]" && open.back() == "[SIDE_DATA]" && key == "rotation") {
            if (auto n = number(value); n && *n >= -3600 && *n <= 3600) stream.rotation = static_cast<std::int32_t>(*n);
        }
    }
    if (!first_video || !first_video->width || !first_video->height) return std::nullopt;
    return MediaProbe{*first_video->width, *first_video->height, duration.value_or(0.0), first_video->rotation};
}

std::optional<MediaProbe> probe_shown_size(const fs::path& path) {
    // In this process, as a play probes its source: an ffprobe costs more to start than to read a
    // file's header. ffprobe where the probe module cannot be loaded.
    if (auto in_process = transcode::probe_in_process(path, {}, kProbeLimit)) {
        if (!in_process->answered) return std::nullopt;
        return read_probe_sections(in_process->facts);
    }
    return probe_media_info(path);
}

void start_displayed_size_backfill(std::vector<db::LibraryRef> libraries) {
    // Never destroyed: a probe may still run when the process ends, and joining it would hold the
    // exit up.
    static auto* lane = new util::OutsideLane(1, 1);
    auto place = lane->enter();
    if (!place) return;
    lane->post(std::move(*place), [libraries = std::move(libraries)] {
        // The job gives way to every other thread of the process: requests, imports and the
        // window go first. The lowest nice value rather than the idle class: the job writes to the
        // directory databases, and a writer starved outright on a busy machine would hold the
        // others up behind its lock.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        const VideoProbe probe = [](const fs::path& path) { return probe_shown_size(path); };
        for (const auto& library : libraries)
            if (library) backfill_library_displayed_sizes(*library, probe);
    });
}

}  // namespace mirrowdale::services
