#pragma once
// Connects the native player's generated-subtitles button to the subtitle add-on: generation
// goes through the same operation as the web player's (the video must be in a watched
// directory), and the status queries go to the running add-on with its per-start token.

#include <boost/asio/any_io_executor.hpp>

#include "state/app_state.hpp"

namespace mirrowdale::app {

// Installs the native player's whisper service; its calls block the caller (the job's own
// thread) while they run on `executor`.
void install_native_whisper_service(boost::asio::any_io_executor executor, state::AppState state);

}  // namespace mirrowdale::app
