#pragma once
// GET and HEAD /api/direct-files/{token}: the bytes of the one local file the desktop opened
// outside the libraries, with byte ranges, for as long as its token is the current one. Only the
// host's own clients reach it (the access control keeps the prefix to localhost).

#include "server/route_table.hpp"

namespace mirrowdale::routes::direct_files {

void register_direct_files_routes(server::Router& router);

}  // namespace mirrowdale::routes::direct_files
