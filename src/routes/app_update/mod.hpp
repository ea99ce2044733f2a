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

// Whether `offered` is a newer version than `current`.  Both are compared as dot-separated
// numbers (a leading "v" allowed); a text that is not such a version counts as older whenever it
// differs from the offered one, so a phone that reports something odd is still offered the package.
bool is_newer_version(std::string_view offered, std::string_view current);

// Where the package is looked for under the data directory `root`; nothing when `root` has no
// parent folder.
std::optional<std::filesystem::path> app_apk_path(const std::filesystem::path& root);

void register_app_update_routes(server::Router& router);

}  // namespace mirrowdale::routes::app_update
