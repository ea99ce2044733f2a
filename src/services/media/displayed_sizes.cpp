#include "services/media/displayed_sizes.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "services/media/media_files.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/outside_lane.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "mirrowdale_lib::services::media";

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
};

std::string videos_sql() {
    return fmt::format(
        "SELECT i.id, i.width, i.height, MIN(f.original_path) FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE i.width IS NOT NULL AND i.height IS NOT NULL AND f.file_exists = 1 "
        "AND COALESCE(f.file_status, '') != 'drive_offline' AND {} GROUP BY i.id ORDER BY i.id",
        video_path_condition("f.original_path"));
}

std::string videos_away_sql() {
    return fmt::format("SELECT COUNT(*) FROM image_files WHERE COALESCE(file_status, '') = 'drive_offline' AND {}",
                       video_path_condition("original_path"));
}

std::expected<std::vector<RecordedVideo>, std::string> recorded_videos(const db::DbPool& pool, bool& some_away) {
    TRY(connection, pool.get());
    TRY(away, db::query_one(*connection, videos_away_sql(), [](db::Statement& s) { return s.column_int64(0); }));
    some_away = away.value_or(0) > 0;
    auto read = [](db::Statement& s) {
        return RecordedVideo{s.column_int64(0), s.column_int64(1), s.column_int64(2), s.column_string(3)};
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
    bool some_away = false;
    TRY(videos, recorded_videos(pool, some_away));
    for (const auto& video : videos) {
        auto probed = probe(video.path);
        ++done.probed;
        if (!probed) {
            // A file that went away meanwhile is looked at again next time; one that is there
            // but cannot be read has nothing else to tell.
            some_away = some_away || !file_there(video.path);
            continue;
        }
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
        auto pool = db::get_directory_db(library.directory_dbs, id);
        const auto where = fmt::format("directory {}", id);
        if (!pool) {
            report(where, std::unexpected(pool.error()));
            continue;
        }
        report(where, backfill_displayed_sizes(*pool, probe));
    }
}

void start_displayed_size_backfill(std::vector<db::LibraryRef> libraries) {
    // Never destroyed: a probe may still run when the process ends, and joining it would hold the
    // exit up (its ffprobe dies with the process).
    static auto* lane = new util::OutsideLane(1, 1);
    auto place = lane->enter();
    if (!place) return;
    lane->post(std::move(*place), [libraries = std::move(libraries)] {
        const VideoProbe probe = [](const fs::path& path) { return probe_media_info(path); };
        for (const auto& library : libraries)
            if (library) backfill_library_displayed_sizes(*library, probe);
    });
}

}  // namespace mirrowdale::services
