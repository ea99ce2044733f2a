/*
 * Fills in what an image row lacks after its import: content hash, dimensions, and a thumbnail
 * file named from the hash. The hash comes first since both the row update and the thumbnail name
 * need it, and the row is written before the thumbnail, so a database error ends the task with no
 * thumbnail made.
 */
#include "services/task_queue/upload_task.hpp"

#include <system_error>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/media_files.hpp"
#include "services/media/media_probe.hpp"
#include "services/media/thumbnails.hpp"
#include "util/api_error.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace fs = std::filesystem;

std::optional<std::pair<std::uint32_t, std::uint32_t>> get_media_dimensions(const fs::path& path) {
    if (is_video_file(path)) {
        auto probe = probe_media_info(path);
        if (!probe) return std::nullopt;
        return std::pair{probe->displayed_width(), probe->displayed_height()};
    }
    // Whatever the path check does not call a video is read as an image.
    return read_image_dimensions(path);
}

std::expected<void, std::string> upload_task(const db::Library& library, const std::string& path,
                                             std::int64_t image_id, std::int64_t directory_id) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // Any error from the status call ends the task as a success, before a connection is taken.
    if (ec) return {};
    TRY(pool, db::get_directory_db(library.directory_dbs, directory_id));
    auto connection = pool.get();
    if (!connection) return std::unexpected(fmt::format("Connection pool error: {}", connection.error()));
    auto hash = full_file_hash(path);
    if (!hash) return std::unexpected(fmt::format("Hash error: {}", hash.error()));

    auto dimensions = get_media_dimensions(path);
    if (dimensions) {
        TRY_DB_OK(db::execute_bound(
            **connection, "UPDATE images SET file_hash = ?1, width = ?2, height = ?3 WHERE id = ?4", *hash,
            static_cast<std::int64_t>(dimensions->first), static_cast<std::int64_t>(dimensions->second), image_id));
    } else {
        // With unknown dimensions the row keeps the width and height it has.
        TRY_DB_OK(db::execute_bound(**connection, "UPDATE images SET file_hash = ?1 WHERE id = ?2", *hash, image_id));
    }

    const fs::path thumbnails = library.root / "thumbnails";
    fs::create_directories(thumbnails, ec);
    // A hash starting "0123456789abcdef" gives "0123456789abcdef.webp". Equal content gives an
    // equal name, so a thumbnail already there is kept and not made again. The status call sets
    // `ec` afresh, so the outcome of creating the folder decides nothing.
    const fs::path thumbnail = thumbnails / fmt::format("{}.webp", std::string_view(*hash).substr(0, 16));
    (void)fs::status(thumbnail, ec);
    if (ec) {
        // The outcome is not looked at: an image without thumbnail is still imported.
        if (is_video_file(path))
            (void)generate_video_thumbnail(path, thumbnail, 400);
        else
            (void)generate_image_thumbnail(path, thumbnail, 400);
    }
    return {};
}

}  // namespace mirrowdale::services::task_queue
