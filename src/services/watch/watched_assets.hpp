#pragma once
// Read access for the webview to every watched directory of every open library, granted once at
// start-up so the web interface can load media files through the shell's asset protocol. Every
// row counts, disabled directories and vanished paths included; what a grant does with a path is
// the shell's (`AllowAssetPath`, which logs its own outcome). Blocking.

#include "db/registry.hpp"
#include "services/watch/directory_watcher.hpp"

namespace mirrowdale::services {

// A library whose database gives no connection is passed over, and one whose folders cannot be
// read (a failing query or step) is passed over with a warning; the others are served.
void allow_watched_directory_assets(const db::LibraryRegistry& libraries, const AllowAssetPath& allow_asset_path);

}  // namespace mirrowdale::services
