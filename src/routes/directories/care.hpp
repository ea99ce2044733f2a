#pragma once
// The routes that look after existing watched directories: their settings, deletion, the checks
// of their file records against the disk (verification, clean-up, repair) and a change of folder.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

asio::awaitable<http::Response> update_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> delete_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> bulk_delete_directories(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> verify_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> bulk_verify_directories(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> clean_deleted_directory_files(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> repair_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> bulk_repair_directories(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> update_directory_path(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> list_parent_directories(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> delete_parent_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> prune_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> dedup_directories(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> add_parent_directory(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> update_comfyui_config(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> get_comfyui_nodes(http::Request& req, state::AppState& state);
asio::awaitable<http::Response> reextract_directory_metadata(http::Request& req, state::AppState& state);

// Blocking.  Whether the library has a row for the directory ("Directory not found" otherwise, for
// any failure of the look-up); its `path` and `recursive`.
struct DirectoryRow {
    std::string path;
    bool recursive = true;
};
util::ApiResult<DirectoryRow> find_directory_row(db::Connection& library_connection, std::int64_t directory_id);
// The same on a library.db connection of its own, given back before it answers (or
// "Connection pool error: {}"), so the caller holds nothing when it goes on to a directory.
util::ApiResult<DirectoryRow> read_directory_row(const db::Library& library, std::int64_t directory_id);

// The outcome of the blocking work as the response; a failed hop is "Task join error: {}".
inline http::Response finish(util::Joined<util::ApiResult<>> joined) {
    if (!joined) return server::api_error_response(util::ApiError::internal(joined.error()));
    return server::json_result_response(std::move(*joined));
}

// Blocking.  Waiting and running tasks that name a removed directory of this library would run
// against nothing: they are cancelled, the running ones told to stop.  Failures are ignored.
void cancel_waiting_tasks(const state::AppState& state, const db::Library& library, const std::vector<std::int64_t>& ids);

}  // namespace mirrowdale::routes::directories
