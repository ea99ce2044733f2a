/*
 * Finds the one directory that holds an image, decides whether a client may see it, and matches
 * old history rows to it. find_image_location does the searching; legacy_locator_flags repeats
 * that search with what each old row knows and compares the result with a known location. The
 * remaining functions turn a position and duration into the answer's record.
 */
#include "routes/watch_history/locator.hpp"

#include <cmath>

#include "db/directory_db.hpp"
#include "db/watch_history.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::watch_history {

namespace {

// The connection goes back to the pool before the directories are searched.
util::ApiResult<std::vector<std::optional<std::int64_t>>> legacy_rows_of(const state::AppState& state,
                                                                         std::int64_t image_id) {
    // History rows are read from the primary library, even when the image lies in another one.
    TRY_WITH(connection, state->libraries->primary()->pool.get(), util::pool_error);
    TRY_DB(directories, db::legacy_watch_directories(connection.get(), image_id));
    return directories;
}

// JSON has no form for infinity or NaN, so such numbers are sent as null.
util::json finite_or_null(double value) { return std::isfinite(value) ? util::json(value) : util::json(nullptr); }

}  // namespace

std::optional<ImageLocation> find_image_location(const state::AppState& state,
                                                 const std::optional<std::string>& library_id,
                                                 std::optional<std::int64_t> directory_id, std::int64_t image_id) {
    std::vector<db::LibraryRef> libraries;
    // A named library that is not open ends the search with no result; the other libraries are not
    // tried in its place.
    if (library_id) {
        auto library = state::resolve_library(state, *library_id);
        if (!library) return std::nullopt;
        libraries.push_back(std::move(library));
    } else {
        libraries = state->libraries->all_libraries();
    }
    std::optional<ImageLocation> found;
    for (const auto& library : libraries) {
        const auto ids = directory_id ? std::vector<std::int64_t>{*directory_id}
                                      : db::list_directory_db_ids(library->directory_dbs.directories_folder());
        for (std::int64_t id : ids) {
            // A directory that cannot be read may hold the id as well: the search is then as
            // ambiguous as when two directories hold it.
            auto held = db::directory_holds_image(library->directory_dbs, id, image_id);
            if (!held) return std::nullopt;
            if (!*held) continue;
            // A second hit makes the id ambiguous, so the search stops without an answer instead
            // of keeping the first.
            if (found) return std::nullopt;
            found = ImageLocation{library->uuid, id};
        }
    }
    return found;
}

util::ApiResult<bool> location_visible(const state::AppState& state,
                                       const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                       const ImageLocation& at) {
    // A client that sees everything is answered before the library is looked up; for others, a
    // library that is not open means not visible, not an error.
    if (state::client_view(state, peer).sees_all()) return true;
    auto library = state::resolve_library(state, at.library_id);
    if (!library) return false;
    TRY(visible, state::client_visible_directories(state, peer, *library));
    return visible.admits(at.directory_id);
}

util::ApiResult<LegacyFlags> legacy_locator_flags(const state::AppState& state, std::int64_t image_id,
                                                  const ImageLocation& at) {
    TRY(legacy_directories, legacy_rows_of(state, image_id));
    LegacyFlags flags;
    // Say the image lies just in directory 3 of one library, and that is the location given. An
    // old row with directory 3 sets the first flag, a row without a directory sets both, and a row
    // with directory 5 sets none.
    for (const auto& directory : legacy_directories) {
        auto found = find_image_location(state, std::nullopt, directory, image_id);
        if (!found || found->library_id != at.library_id || found->directory_id != at.directory_id) continue;
        flags.adopt_directory_rows = true;
        if (!directory) flags.adopt_unscoped_rows = true;
    }
    return flags;
}

// 90 of 100 seconds counts as complete, 89 does not. Testing the duration first avoids dividing by
// zero.
bool watched_to_completion(double position, double duration) { return duration > 0 && position / duration >= 0.9; }

double watch_progress(double position, double duration) { return duration > 0 ? position / duration : 0.0; }

util::json position_record(std::int64_t image_id, const ImageLocation& at, double position, double duration,
                           bool completed) {
    return util::json{{"image_id", image_id},
                      {"library_id", at.library_id},
                      {"directory_id", at.directory_id},
                      {"playback_position", finite_or_null(position)},
                      {"duration", finite_or_null(duration)},
                      {"progress", finite_or_null(watch_progress(position, duration))},
                      {"completed", completed}};
}

}  // namespace mirrowdale::routes::watch_history
