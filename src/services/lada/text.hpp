#pragma once
// Small helpers of the restoration add-on: UTF-8 checks and lossy decoding of bytes that come from
// outside (a child's output, file names), lower-case hexadecimal and ASCII folding, and the
// "exists" test of its folders (metadata readable, links followed; any error counts as absent).

#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::services::lada {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

std::string hex_lower(const unsigned char* bytes, unsigned length);
std::string ascii_lower(std::string_view text);
bool path_exists(const std::filesystem::path& path);

}  // namespace mirrowdale::services::lada
