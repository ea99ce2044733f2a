#pragma once
// Paths as the database and the log keep them: the file system's bytes read as UTF-8, each byte
// that is not part of a well-formed sequence replaced by U+FFFD. File tests keep using the raw
// bytes; only the stored and logged text goes through here.

#include <string>
#include <string_view>

namespace mirrowdale::services {

std::string lossy_path_text(std::string_view bytes);

// True when one component of the path, the root's included, is exactly `name` (byte for byte).
bool has_path_component(std::string_view path, std::string_view name);

}  // namespace mirrowdale::services
