#pragma once
// Where a video lives.  Image ids count from 1 in every directory database and several libraries
// may be open, so a video is named by its locator: library uuid, directory id and image id.
// Clients may send part of it; the search completes it only when exactly one place holds the
// image, so an ambiguous id is treated like a missing one.
//
// Rows of `watch_history` written before locators existed have no library (and maybe no
// directory); they belong to a locator when their own search finds the image there and only
// there.  Everything here blocks.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "state/app_state.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::watch_history {

struct ImageLocation {
    std::string library_id;  // the library's uuid, never "primary"
    std::int64_t directory_id = 0;
};

// The one place that holds the image, searching only what the parts given leave open.  A directory
// without a database file is passed over; none is ever created by the search. A directory whose
// database cannot be read makes the search ambiguous (none), since it may hold the image too.
std::optional<ImageLocation> find_image_location(const state::AppState& state,
                                                 const std::optional<std::string>& library_id,
                                                 std::optional<std::int64_t> directory_id, std::int64_t image_id);

// Whether the client may see the directory of the location (its zone, the family-mode lock), as
// the lists decide it; the errors of `client_visible_directories`.
util::ApiResult<bool> location_visible(const state::AppState& state,
                                       const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                       const ImageLocation& at);

struct LegacyFlags {
    bool adopt_directory_rows = false;  // legacy rows with this directory belong to the locator
    bool adopt_unscoped_rows = false;   // and so do legacy rows without a directory
};
// Which legacy rows belong to the locator; a row that cannot be read is the database's error.
util::ApiResult<LegacyFlags> legacy_locator_flags(const state::AppState& state, std::int64_t image_id,
                                                  const ImageLocation& at);

// 1 exactly when the duration is positive and nine tenths of it or more were watched.
bool watched_to_completion(double position, double duration);
double watch_progress(double position, double duration);

// The answer's record of one position; numbers that are not finite are null.
util::json position_record(std::int64_t image_id, const ImageLocation& at, double position, double duration,
                           bool completed);

}  // namespace mirrowdale::routes::watch_history
