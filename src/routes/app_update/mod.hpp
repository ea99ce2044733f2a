#pragma once
// The routes under /api/app-update: whether a newer companion phone application is offered, and
// its package.  The package `Mirrowdale.apk` is placed from outside, in the folder `updates`
// beside the data directory or beside the executable; the offered version is the program's own.

#include <filesystem>
#include <optional>
#include <string_view>

#include "server/route_table.hpp"

namespace mirrowdale::routes::app_update {

inline constexpr std::string_view kOfferedVersion = "2.0.4";

// Whether a phone that runs `current` is offered this desktop's package: whenever its version is
// not the offered one as text, byte for byte.  The companion application is built to speak to the
// desktop of its own version, so a phone ahead of the desktop (3.0.0 against 2.0.4) is offered the
// matching one as well; there is no ordering of versions.
bool update_offered(std::string_view current);

// Where the package is looked for under the data directory `root`; nothing when `root` has no
// parent folder.
std::optional<std::filesystem::path> app_apk_path(const std::filesystem::path& root);

void register_app_update_routes(server::Router& router);

}  // namespace mirrowdale::routes::app_update
