#pragma once
// POST /api/directories: adds one folder to a library as a watched directory — checks the folder,
// refuses one that an open library already watches, inserts the row, prepares the directory's
// database, queues the first scan, starts the watch (once the watcher runs) and lets the webview
// read the folder.
//
// What it promises beyond that: the root folder and the data folders of open libraries (and any
// folder inside one) are never watched, since their thumbnails and databases would be imported
// as media; and a failure after the insert undoes the row and a database file it created, so the
// client can simply try again.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

boost::asio::awaitable<http::Response> create_directory(http::Request& req, state::AppState& state);

// Why a resolved folder may never be watched (the root, a library's data folder, a folder inside
// or above one), as the 400 to answer with `sent` in its text; nothing when it may.  Blocking.
std::optional<util::ApiError> refused_place(const state::AppState& state, const std::filesystem::path& canonical,
                                            const std::string& sent);

}  // namespace mirrowdale::routes::directories
