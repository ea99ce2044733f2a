#include "services/watch/watched_assets.hpp"

namespace mirrowdale::services {

void allow_watched_directory_assets(const db::LibraryRegistry& libraries, const AllowAssetPath& allow_asset_path) {
    if (!allow_asset_path) return;
    for (const auto& library : libraries.all_libraries()) {
        auto conn = library->pool.get();
        if (!conn) continue;
        auto st = conn->get().prepare("SELECT path FROM watch_directories");
        if (!st) continue;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            if (st->column_type(0) != SQLITE_TEXT) continue;
            allow_asset_path(st->column_string(0));
        }
    }
}

}  // namespace mirrowdale::services
