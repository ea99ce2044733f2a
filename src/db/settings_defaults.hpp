#pragma once
// The built-in defaults of settings.json: eight sections and the saved-search list.  A missing
// file, section or key reads as its value here, so the file only holds what a user changed.

#include <nlohmann/json.hpp>

namespace mirrowdale::db::settings {

// Built anew on every call; callers may change what they get.
nlohmann::json default_settings();

}  // namespace mirrowdale::db::settings
