#pragma once
// One file of a running interpolated stream ("stream.m3u8" or a segment), fetched from the SVP
// add-on for a player or a cast device.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::state {

// The add-on's answer for the file, passed on with its status; 503 while the state's add-on is
// not running or cannot be reached.
boost::asio::awaitable<http::Response> svp_stream_file_response(AppState state, std::string stream_id,
                                                                std::string filename);

}  // namespace mirrowdale::state
