#pragma once
// Files the library derives from media (thumbnails) are first written under a temporary name in
// the destination's folder and then renamed into place: a reader sees either the previous file or
// the complete new one, and a failed run leaves nothing behind. They are not synced to disk: they
// can always be made again, and a file that a crash left empty counts as missing.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowdale::services {

// A name beside `destination` that no other writer of this or another process uses: a hidden
// name holding the destination's name, the process id and a per-process counter, ending in
// `extension` so that tools choosing a format by name pick the right one.
std::filesystem::path staging_path(const std::filesystem::path& destination, std::string_view extension = ".tmp");

// Renames a finished staging file over the destination; removes the staging file on failure.
std::expected<void, std::string> publish_staged(const std::filesystem::path& staged,
                                                const std::filesystem::path& destination);

// Writes `bytes` to a staging file and publishes it.
std::expected<void, std::string> publish_file(const std::filesystem::path& destination, std::string_view bytes);

// Removes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace mirrowdale::services
