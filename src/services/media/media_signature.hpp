#pragma once
// What a file's first bytes say it is, for the formats the library imports. The decoders are
// chosen by extension, so a file whose content is of another kind than its name says (an SVG
// page named .png, an empty file) is caught here before it is kept. Pure: no file system.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace mirrowdale::services {

enum class MediaSignature { Png, Jpeg, Gif, Webp, Bmp, Tiff, Exr, IsoMedia, Matroska, Avi };

// Bytes of a file's start that `detect_media_signature` looks at; fewer are enough for a short file.
inline constexpr std::size_t kSignatureBytes = 16;

// The format the bytes start with; nothing for anything else (an empty or short file included).
std::optional<MediaSignature> detect_media_signature(std::string_view first_bytes);

// The format a supported extension names (mp4 and mov share one container, as do mkv and webm);
// nothing for an unsupported extension or a path without one.
std::optional<MediaSignature> expected_media_signature(const std::filesystem::path& path);

// True when the path has a supported extension and the bytes start as that format.
bool content_matches_name(const std::filesystem::path& path, std::string_view first_bytes);

}  // namespace mirrowdale::services
