#pragma once
// Headers every answer carrying library media gets. The files come from the user's folders (or a
// client's upload) and are served from the interface's own origin, so a browser must never run
// them as a page: no sniffing of another type, a policy that lets nothing load or run, and
// anything that is not a raster image, audio or video saved as a download instead of shown.

#include <string_view>

#include "server/http.hpp"
#include "server/service.hpp"

namespace mirrowdale::server {

inline constexpr std::string_view kMediaContentSecurityPolicy = "default-src 'none'; sandbox";

// True for the types a browser shows without running anything: images other than SVG, audio
// and video (parameters and case aside).
bool is_inert_media_type(std::string_view content_type);

// Adds nosniff and the sandboxing policy to `response`, and `Content-Disposition: attachment`
// when its body is of a type that is not inert (see `is_inert_media_type`).
void add_media_headers(http::Response& response);

// The same for every answer of the wrapped service.
Middleware media_header_layer();

}  // namespace mirrowdale::server
