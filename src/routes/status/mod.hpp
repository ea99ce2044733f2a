#pragma once
// The two fixed answers that tell a client the server is up and which product it talks to:
// GET /health and GET /api.

#include <string_view>

#include "server/route_table.hpp"

namespace mirrowdale::routes::status {

// The program's own version, as the desktop shell reports it too.
inline constexpr std::string_view kAppVersion = "2.0.4";

void register_status_routes(server::Router& router);

}  // namespace mirrowdale::routes::status
