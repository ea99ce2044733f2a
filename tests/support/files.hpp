#pragma once
// Whole-file reads and writes for tests: fixtures written before a test, files read back after.

#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::testing {

// The file's bytes; empty when it is missing or unreadable.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`, creating its folder first.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirrowdale::testing
