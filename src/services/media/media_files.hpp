#pragma once
// Which files the library takes in, decided from their names alone.
//
// The extension of a path is the text after the last dot of its last component. A path has none
// when the last component is missing or "..", has no dot, or has its only dot first (".png" has
// none, ".a.png" has "png"); a component ending in a dot has an empty one. An extension counts only
// when it is valid UTF-8, and it is compared after Unicode lower-casing. Nothing here touches the
// file system, keeps state, or blocks.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirrowdale::services {

// The thirteen extensions the library imports, images first, in their fixed order.
std::span<const std::string_view> supported_media_extensions();

// The last component of the path as its raw bytes, or nothing for "", "/", "." or "..". Trailing
// slashes and "." components are passed over ("a/b/" and "a/b/." end in "b").
std::optional<std::string> last_path_component(const std::filesystem::path& path);

// The raw bytes of the extension, without its dot, or nothing when the path has none.
std::optional<std::string> raw_extension(const std::filesystem::path& path);

// The extension lower-cased, or nothing when there is none or it is not valid UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// Unicode lower-casing of UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::string> utf8_lowercase(std::string_view text);
bool is_valid_utf8(std::string_view text);

// True for a supported extension on a name that is not a multi-dot image name.
bool is_supported_media_file(const std::filesystem::path& path);
// The same for the bare name of a folder's entry (no "/", not "." or ".."), without the copies
// the path form makes: a scan asks it for every file it walks.
bool is_supported_media_name(std::string_view name);

// True for an image whose last component holds two or more dots (a.b.png, .hidden.png,
// photo.png.webp): such names are left out of scans and watch events. Videos never count.
bool has_multi_dot_image_name(const std::filesystem::path& path);

// True when the file is handled as a video (mp4, mov, avi, mkv, webm) rather than an image.
bool is_video_file(const std::filesystem::path& path);
// The lower-case extensions `is_video_file` recognises.
std::span<const std::string_view> video_extensions();

}  // namespace mirrowdale::services
