#pragma once
// The one visibility check of the routes that read or change one image or a set of them.
//
// A client sees the directories that its zone and the family-mode lock admit
// (`state::client_visible_directories`). An image in any other directory is answered exactly as
// one that does not exist, before the route reads or changes anything, so a hidden image can be
// neither shown, nor changed, nor moved, nor used as the source of anything the route hands out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::images {

// An image as a request names it: its library (absent or "primary": the primary library), its
// directory when the request gives one, and its id. Without an image id the entry names a
// directory the request writes into (a move's target).
struct NamedImage {
    std::optional<std::string> library_id;
    std::optional<std::int64_t> directory_id;
    std::optional<std::int64_t> image_id;
};

// The refusal to answer when any named image lies outside what the client may see, nothing when
// all of them may be seen. A named directory that is hidden: 404 "Directory not found" (a target:
// "Target directory not found"); an image given without its directory that a hidden directory
// database holds, or that `library.db` holds with no visible file: 404 "Image not found". A
// library that is not open is left to the route, which answers it in its own words.
boost::asio::awaitable<std::optional<http::Response>> refuse_hidden_images(const http::Request& request,
                                                                           const state::AppState& state,
                                                                           const std::vector<NamedImage>& images);

// The same for one image. Callers pass names they hold, no temporaries with destructors inside
// a `co_await` expression (src/README.md, "Coroutines and g++ 12").
boost::asio::awaitable<std::optional<http::Response>> refuse_hidden_image(const http::Request& request,
                                                                          const state::AppState& state,
                                                                          std::optional<std::string_view> library_id,
                                                                          std::int64_t directory_id,
                                                                          std::int64_t image_id);

}  // namespace mirrowdale::routes::images
