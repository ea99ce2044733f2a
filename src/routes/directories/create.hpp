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

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::directories {

boost::asio::awaitable<http::Response> create_directory(http::Request& req, state::AppState& state);

}  // namespace mirrowdale::routes::directories
