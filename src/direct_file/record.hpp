#pragma once
// The description of one local media file opened outside every library, as the web interface
// plays it: checked (a regular file with a known media extension), named by its canonical path,
// given a stable negative id that cannot collide with library rows, and, for videos, probed for
// frame rate and size. A record is unregistered (no token, no URL) until a caller registers it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "direct_file/probe.hpp"

namespace mirrowdale::direct_file {

// Every extension a direct file may have, lower case, in the order the file dialog lists them:
// fifteen videos (probed), then eight images.
inline constexpr std::array<std::string_view, 23> kDirectMediaExtensions{
    "3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "mts", "ogv", "ts", "webm", "wmv",
    "bmp", "gif", "jpeg", "jpg", "png", "tif", "tiff", "webp"};
inline constexpr std::size_t kDirectVideoExtensionCount = 15;

struct DirectFileRecord {
    std::int64_t id = 0;
    std::string filename;
    std::string original_filename;
    std::string file_path;
    std::string url;
    std::string direct_file_token;
    bool direct_file = true;
    bool svp = false;
    bool muted = false;
    std::optional<double> video_fps;
    std::optional<std::uint64_t> video_width;
    std::optional<std::uint64_t> video_height;
};

// −1 − (SipHash-1-3 of the path's bytes without '/' and their count) mod 2147483647.
std::int64_t direct_file_id(std::string_view canonical_path);

// The extension as the record checks it: text after the last '.' of the last component, none for
// a leading dot or "..". Raw bytes; the caller checks and lower-cases them.
std::optional<std::string> direct_file_extension(std::string_view file_name);

std::expected<DirectFileRecord, std::string> build_direct_file_record(const std::filesystem::path& path,
                                                                      const ProbeOptions& probe = {});

// The record as JSON in its declared member order; an error when its path is not UTF-8.
std::expected<nlohmann::ordered_json, std::string> direct_file_value(const DirectFileRecord& record);
// The same as compact text.
std::expected<std::string, std::string> direct_file_json(const DirectFileRecord& record);

// Fills the token and its URL.
void attach_token(DirectFileRecord& record, const std::string& token);

}  // namespace mirrowdale::direct_file
