#pragma once
// Puts the state's transcode manager behind the state's transcode seam, and has its in-process
// probe loaded once the application is up.

#include <boost/asio/any_io_executor.hpp>

#include "state/app_state.hpp"

namespace mirrowdale::app {

void install_transcode_service(const state::AppState& state);

// Loads the transcoder's probe module on the blocking pool a few seconds from now, so that the
// first play does not wait for FFmpeg's libraries to load; not waited for.
void preload_transcode_probe(boost::asio::any_io_executor executor);

}  // namespace mirrowdale::app
