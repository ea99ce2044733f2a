// GET /api/images/media/file-info: the canonical path and size of a media file named by its path.
//
// A client that is not the host machine could otherwise use the answers to learn which paths exist
// anywhere on the disk. So every path that is not a file inside a watched directory gets the one
// refusal, 403 "Path is not within a watched directory", whether it is missing or lies outside:
// the answer tells nothing about paths the library does not serve.

#include <sys/stat.h>

#include <map>

#include "db/watched_path.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "state/lookups.hpp"

namespace mirrowdale::routes::images {

namespace {

ApiResult<util::json> describe_file(state::AppState state, std::string path,
                                    std::optional<asio::ip::tcp::endpoint> peer) {
    // Only the directories the client may see count: a file of a hidden one is refused like any
    // file outside the library, so the answer does not tell it exists.
    db::WatchedDirectoryFilter counts;
    std::map<const db::Library*, state::DirectoryVisibility> seen;
    if (!state::client_view(state, peer).sees_all()) {
        counts = [&](const db::Library& library, std::int64_t directory_id) {
            auto known = seen.find(&library);
            if (known == seen.end()) {
                auto visible = state::client_visible_directories(state, peer, library);
                known = seen.emplace(&library, visible ? std::move(*visible) : state::DirectoryVisibility{}).first;
            }
            return known->second.admits(directory_id);
        };
    }
    auto resolved = db::check_path_in_watched_directory(*state->libraries, path, counts);
    if (!resolved) return std::unexpected(ApiError::forbidden("Path is not within a watched directory"));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(ApiError::not_found("File not found"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(ApiError::bad_request("Path is not a file"));
    // Broken UTF-8 in the path is replaced by the JSON writer.
    return util::json{{"path", resolved->string()}, {"size", static_cast<std::uint64_t>(st.st_size)}};
}

asio::awaitable<http::Response> get_media_file_info(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"path"});
    if (!fields) co_return std::move(fields.error());
    auto path = fields->text("path");
    if (!path) co_return server::plain_refusal(400, "Failed to deserialize query string: missing field `path`");
    auto work = [state, path = std::move(*path), peer = request.peer]() { return describe_file(state, path, peer); };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_file_info_routes(server::Router& router) {
    router.get("/api/images/media/file-info", get_media_file_info);
}

}  // namespace mirrowdale::routes::images
