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

// As write_file, with the mark its extension's format starts with put before `bytes` (nothing for
// a name that is no media): a stand-in media file that the importer records but no decoder reads.
void write_media(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mirrowdale::testing
