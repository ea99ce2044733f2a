#pragma once
// Which library events a client of the event stream may receive.  Events that name a directory
// (`directory_id`, or `id` of "directory_added") reach a client only when it may see that
// directory under the rules of the directory list: a client on this machine while family mode is
// unlocked sees everything; any other client, or any client while family mode is locked, only the
// directories that `visible_directory_ids` admits.  Events that name no directory go to everyone.
//
// An event without `library_id` could come from any open library, so it is admitted only when no
// open library holds a directory of that id that the client may not see, and at least one holds
// one it may.  Visibility is read from the databases at most once per refresh interval, and again
// at once when the family-mode lock changes; a library that cannot be read hides its events.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/auth/client_zone.hpp"
#include "state/app_state.hpp"
#include "server/event_stream.hpp"

namespace mirrowdale::routes::library {

inline constexpr std::chrono::milliseconds kVisibilityRefresh{1'000};

// A filter for one stream of a client in `zone`; it keeps its own cache of visible directories.
server::FrameFilter event_visibility_filter(state::AppState state, server::ClientZone zone,
                                              std::chrono::milliseconds refresh = kVisibilityRefresh);

}  // namespace mirrowdale::routes::library
