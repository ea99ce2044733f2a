#include "routes/images/single/media_file.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/images/single/file_paths.hpp"
#include "routes/images/single/single.hpp"
#include "server/extract.hpp"
#include "server/media_headers.hpp"
#include "server/static_files.hpp"
#include "services/import/root_containment.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::images {

namespace {

namespace fs = std::filesystem;
using util::ApiError;
using util::ApiResult;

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

ApiResult<fs::path> resolve_original_path(state::AppState state, std::string library_id, std::int64_t directory_id,
                                          std::int64_t image_id, std::optional<std::string> expected_hash) {
    auto library = state::find_library(state, library_id);
    if (!library) return std::unexpected(std::move(library.error()));
    auto connection = state::existing_directory_connection(**library, directory_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto stored_hash = state::read_image_file_hash(connection->get(), image_id);
    if (!stored_hash) return std::unexpected(std::move(stored_hash.error()));
    auto paths = image_file_paths(connection->get(), image_id, FileRecords::Present);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (paths->empty()) return std::unexpected(ApiError::not_found("Image file not found"));
    if (expected_hash && *expected_hash != *stored_hash)
        return std::unexpected(ApiError::not_found("Media version is no longer current"));
    // A drive that is away: its records stay, and the answer says why the file cannot come.
    if (!is_regular_file(choose_copy(*paths)) && services::directory_is_offline(**library, directory_id))
        return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    // A file that resolves outside the directory's own folder is never served: a link in the
    // folder that points elsewhere on the machine is not a way out.
    auto inside = services::paths_inside_directory(**library, directory_id, *paths);
    if (inside.empty()) {
        util::log::warn(kLogTarget,
                        "[Media] Refusing image_id={} directory_id={}: its file lies outside the watched folder",
                        image_id, directory_id);
        return std::unexpected(ApiError::not_found("Image file not found"));
    }
    return fs::path(choose_copy(inside));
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

bool asks_several_ranges(const http::Request& request) {
    auto range = request.headers.get("range");
    return range && range->find(',') != std::string_view::npos;
}

struct LogIds {
    std::int64_t image_id;
    std::int64_t directory_id;
    std::string library_id;  // escaped: it is the client's text
};

asio::awaitable<http::Response> get_image_file(http::Request& request, state::AppState& state) {
    auto asked = read_image_file_request(request);
    if (!asked) co_return std::move(asked.error());

    auto check = [state, library_id = asked->library_id, directory_id = asked->directory_id,
                  peer = request.peer]() -> ApiResult<bool> {
        auto library = state::find_library(state, library_id);
        // An unknown library is answered by the file service's own resolution.
        if (!library) return true;
        auto visible = state::client_visible_directories(state, peer, **library);
        if (!visible) return std::unexpected(std::move(visible.error()));
        return visible->admits(directory_id);
    };
    auto admitted = joined_result(co_await util::blocking(std::move(check)));
    if (!admitted) co_return server::api_error_response(std::move(admitted.error()));
    if (!*admitted) co_return server::api_error_response(ApiError::not_found("Directory not found"));

    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    ImageFileQuery query{asked->directory_id, std::move(asked->library_id), std::move(asked->file_hash)};
    auto served = co_await serve_media_file(state, asked->image_id, std::move(query), request);
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

}  // namespace

std::string_view media_content_type(const fs::path& path) {
    // Media types the web table of the file service does not carry.
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array<Row, 15> kTypes{{
        {".mov", "video/quicktime"},  {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".tif", "image/tiff"},       {".tiff", "image/tiff"},      {".exr", "image/x-exr"},
        {".m4v", "video/x-m4v"},      {".3gp", "video/3gpp"},       {".flv", "video/x-flv"},
        {".m2ts", "video/mp2t"},      {".mts", "video/mp2t"},       {".mpeg", "video/mpeg"},
        {".mpg", "video/mpeg"},       {".ogv", "video/ogg"},        {".wmv", "video/x-ms-wmv"},
    }};
    auto ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& row : kTypes)
        if (row.ext == ext) return row.type;
    return server::content_type_for(path);
}

asio::awaitable<http::Response> serve_media_path(const std::filesystem::path& file, const http::Request& request) {
    auto response = co_await server::serve_file(file, request);
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(media_content_type(file)));
    server::add_media_headers(response);
    co_return response;
}

asio::awaitable<ApiResult<http::Response>> serve_media_file(state::AppState state, std::int64_t image_id,
                                                            ImageFileQuery query, const http::Request& request) {
    if (!query.directory_id) co_return std::unexpected(ApiError::bad_request("directory_id is required"));
    if (!query.library_id) co_return std::unexpected(ApiError::bad_request("library_id is required"));
    LogIds ids{image_id, *query.directory_id, util::escape_log_text(*query.library_id)};

    auto work = [state, library_id = *query.library_id, directory_id = *query.directory_id, image_id,
                 expected = query.file_hash]() {
        return resolve_original_path(state, library_id, directory_id, image_id, expected);
    };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return std::unexpected(ApiError::internal(std::move(joined.error())));
    if (!*joined) {
        util::log::warn(kLogTarget, "[Media] Failed to resolve image_id={} directory_id={} library_id={}: {}",
                        ids.image_id, ids.directory_id, ids.library_id,
                        util::escape_log_text(joined->error().to_string()));
        co_return std::unexpected(std::move(joined->error()));
    }
    fs::path path = std::move(**joined);
    auto shown_path = util::escape_log_text(path.string());

    switch (services::classify_missing_path(path.string())) {
        case services::PathAvailability::DriveOffline:
            util::log::warn(kLogTarget, "[Media] Drive offline for image_id={} directory_id={} library_id={} path={}",
                            ids.image_id, ids.directory_id, ids.library_id, shown_path);
            co_return std::unexpected(ApiError::service_unavailable("Drive is offline"));
        case services::PathAvailability::Missing:
            util::log::warn(kLogTarget, "[Media] File missing for image_id={} directory_id={} library_id={} path={}",
                            ids.image_id, ids.directory_id, ids.library_id, shown_path);
            co_return std::unexpected(ApiError::not_found("File not found on disk"));
        case services::PathAvailability::Available:
        case services::PathAvailability::Unknown:
            break;
    }

    auto response = co_await server::serve_file(path, request);
    if (response.status == 416 && asks_several_ranges(request)) {
        response.headers.set("content-type", "text/plain; charset=utf-8");
        response.body = std::string("Cannot serve multipart range requests");
    }
    if (response.status == 200 || response.status == 206)
        response.headers.set("content-type", std::string(media_content_type(path)));
    server::add_media_headers(response);
    // A revalidation answered with 304 is the normal course of a cached player, not a failure.
    if (response.status >= 400) {
        util::log::warn(kLogTarget,
                        "[Media] Non-success response for image_id={} directory_id={} library_id={} path={} status={} {}",
                        ids.image_id, ids.directory_id, ids.library_id, shown_path, response.status,
                        reason_phrase(response.status));
    }
    co_return response;
}

void register_media_file_routes(server::Router& router) { router.get("/api/images/{image_id}/file", get_image_file); }

}  // namespace mirrowdale::routes::images
