#include "state/media_file.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/media_file.hpp"
#include "services/import/root_containment.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/image_file_paths.hpp"
#include "state/lookups.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using util::ApiError;
using util::ApiResult;

constexpr std::string_view kMediaFileLogTarget = "mirrowdale_lib::routes::images::single";

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Several present copies of one content are equally good: the oldest that is a regular file
// serves. When none is, the oldest record is the one whose absence is reported.
const std::string& choose_copy(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (is_regular_file(path)) return path;
    return paths.front();
}

std::string_view reason_phrase(unsigned status) {
    struct Row {
        unsigned status;
        std::string_view phrase;
    };
    static constexpr std::array<Row, 7> kPhrases{{
        {304, "Not Modified"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"},
    }};
    for (auto& row : kPhrases)
        if (row.status == status) return row.phrase;
    return "";
}

}  // namespace

ApiResult<fs::path> resolve_media_file(const AppState& state, const MediaFileRef& media) {
    TRY(library, find_library(state, media.library_id));
    // The directory's connection goes back before library.db is asked about its root.
    ApiResult<std::string> stored_hash = std::unexpected(ApiError::internal(""));
    ApiResult<std::vector<std::string>> paths = std::unexpected(ApiError::internal(""));
    {
        TRY(connection, existing_directory_connection(*library, media.directory_id));
        stored_hash = read_image_file_hash(connection.get(), media.image_id);
        if (!stored_hash) return std::unexpected(std::move(stored_hash.error()));
        paths = image_file_paths(connection.get(), media.image_id, FileRecords::Present);
        if (!paths) return std::unexpected(std::move(paths.error()));
    }
    if (paths->empty()) return std::unexpected(ApiError::not_found("Image file not found"));
    if (media.file_hash && *media.file_hash != *stored_hash)
        return std::unexpected(ApiError::not_found("Media version is no longer current"));
    // A drive that is away: its records stay, and the answer says why the file cannot come.
    if (!is_regular_file(choose_copy(*paths)) && services::directory_is_offline(*library, media.directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    // A file that resolves outside the directory's own folder is never served: a link in the
    // folder that points elsewhere on the machine is not a way out.
    TRY(inside, services::paths_inside_directory(*library, media.directory_id, *paths));
    if (inside.empty()) {
        util::log::warn(kMediaFileLogTarget,
                        "[Media] Refusing image_id={} directory_id={}: its file lies outside the watched folder",
                        media.image_id, media.directory_id);
        return std::unexpected(ApiError::not_found("Image file not found"));
    }
    return fs::path(choose_copy(inside));
}

asio::awaitable<ApiResult<http::Response>> serve_media_file(AppState state, MediaFileRef media,
                                                            const http::Request& request) {
    // The library id is the client's text.
    const std::string shown_library = util::escape_log_text(media.library_id);
    auto work = [state, media]() { return resolve_media_file(state, media); };
    CO_TRY_WITH(joined, co_await util::blocking(std::move(work)), ApiError::internal);
    if (!joined) {
        util::log::warn(kMediaFileLogTarget, "[Media] Failed to resolve image_id={} directory_id={} library_id={}: {}",
                        media.image_id, media.directory_id, shown_library,
                        util::escape_log_text(joined.error().to_string()));
        co_return std::unexpected(std::move(joined.error()));
    }
    fs::path path = std::move(*joined);
    auto shown_path = util::escape_log_text(path.string());

    switch (services::classify_missing_path(path.string())) {
        case services::PathAvailability::DriveOffline:
            util::log::warn(kMediaFileLogTarget,
                            "[Media] Drive offline for image_id={} directory_id={} library_id={} path={}",
                            media.image_id, media.directory_id, shown_library, shown_path);
            co_return std::unexpected(ApiError::service_unavailable("Drive is offline"));
        case services::PathAvailability::Missing:
            util::log::warn(kMediaFileLogTarget,
                            "[Media] File missing for image_id={} directory_id={} library_id={} path={}",
                            media.image_id, media.directory_id, shown_library, shown_path);
            co_return std::unexpected(ApiError::not_found("File not found on disk"));
        case services::PathAvailability::Available:
        case services::PathAvailability::Unknown:
            break;
    }

    auto response = co_await server::serve_media_original(path, request);
    // A revalidation answered with 304 is the normal course of a cached player, not a failure.
    if (response.status >= 400) {
        util::log::warn(
            kMediaFileLogTarget,
            "[Media] Non-success response for image_id={} directory_id={} library_id={} path={} status={} {}",
            media.image_id, media.directory_id, shown_library, shown_path, response.status,
            reason_phrase(response.status));
    }
    co_return response;
}

}  // namespace mirrowdale::state
