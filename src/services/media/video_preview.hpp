#pragma once
// Eight still frames spread over a video, kept in the library's `previews` folder under the
// first 16 characters of the video's content hash.
//
// A set is complete when its `.complete` marker and frame_0.webp to frame_7.webp are regular
// files. A set is built in a hidden sibling folder and published by one rename of a folder that
// already holds all eight frames and the marker, so readers take no lock and see either no set or
// the complete one. At most two generations run in the process at a time, at most one per folder.
// A hash that is not a plain hexadecimal key names no folder at all. Everything blocks.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/media/media_probe.hpp"

namespace mirrowdale::services {

inline constexpr int kPreviewFrameCount = 8;
inline constexpr std::uint32_t kPreviewFrameWidth = 400;

// root/previews/<key>, or nothing when the hash gives no safe key.
std::optional<std::filesystem::path> preview_folder(const std::filesystem::path& root, std::string_view file_hash);

// The eight frame paths in index order when the set is complete.
std::optional<std::vector<std::filesystem::path>> cached_preview_frames(const std::filesystem::path& root,
                                                                        std::string_view file_hash);

// The seek times of the eight frames: from 5 % of the duration in steps of 11.25 %.
std::array<double, kPreviewFrameCount> preview_frame_times(double duration);

// Whether the file's content hash, or failing that its whole-file hash, equals `expected`.
bool file_matches_hash(const std::filesystem::path& path, std::string_view expected);

// Builds the set from the first candidate path that still holds the hashed content: from key
// frames first, and when the clip has too few of them (a single one at its start), from every
// frame. Answers nothing; callers find the frames by asking again. When ffmpeg ran and still could
// not give the eight frames, the failure is remembered for the content (`preview_frames_failed`).
// Does nothing when the folder is already being generated or two generations are running.
void generate_video_preview_frames(std::span<const std::string> candidates, std::string_view file_hash,
                                   const std::filesystem::path& root, MediaTools& tools = media_tools());

// Whether making the set of this content failed for good.
bool preview_frames_failed(const std::filesystem::path& root, std::string_view file_hash);

// Removes the set of this hash with everything in it, and a remembered failure; errors are ignored.
void remove_video_previews(const std::filesystem::path& root, std::string_view file_hash);

}  // namespace mirrowdale::services
