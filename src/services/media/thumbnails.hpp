#pragma once
// The small preview picture the library keeps for every media file: a WebP file named after the
// file's content hash in the library's `thumbnails` folder.
//
// Images and poster pictures become lossless 8-bit RGB WebP fitted into a size-by-size square
// with transparent areas laid over white; video frames are written by ffmpeg as lossy WebP at
// quality 85, exactly `size` wide. A thumbnail is written under a temporary name in the
// destination's folder and renamed into place, so readers see the old file or the complete new one
// and a failed run leaves nothing behind. A zero-byte file counts as no thumbnail. Everything here
// blocks and holds no state besides the cached tool facts of media probing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/media/image_decoding.hpp"
#include "services/media/media_probe.hpp"

namespace mirrowdale::services {

inline constexpr std::uint32_t kImportThumbnailSize = 400;

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// "{hash16}.webp" for a content hash (its first 16 characters).
std::string thumbnail_file_name(std::string_view file_hash);

// True when a non-empty regular file lies at the path (symbolic links followed).
bool thumbnail_exists(const std::filesystem::path& path);

// True when the file is a WebP image: a RIFF/WEBP header whose length fits in the file and a
// picture size that the header decodes to. ffmpeg can exit with success having encoded no frame
// (a seek past the last key frame of a short clip leaves it nothing to decode) and then writes a
// stub of a few bytes, which this tells from a picture.
bool holds_webp_picture(const std::filesystem::path& path);

// The picture's size fitted into a size-by-size square, aspect kept, each side rounded to the
// nearest whole number (halves away from zero) and at least 1. Smaller pictures are enlarged.
Dimensions fit_into_square(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Any picture as 8-bit RGB; with an alpha channel each pixel is laid over white:
// c * m + (1 - m) * 255 with m = alpha / 255 in single precision, truncated.
std::expected<Picture, std::string> flatten_onto_white(const Picture& picture);

// Fits, resamples, flattens and writes the picture as lossless WebP. Logs and answers false on an
// encoding or writing failure.
bool save_thumbnail(const Picture& picture, const std::filesystem::path& destination, std::uint32_t size);

// Decodes the image (its extension picks the decoder) and saves its thumbnail. Logs and answers
// false when the file cannot be opened or decoded.
bool generate_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint32_t size);

// The poster picture beside a video, if any: "<name|stem><suffix><ext>" for the suffixes none,
// -poster, -thumb, -fanart and the extensions .jpg .jpeg .png .webp, then the folder-wide
// folder, poster, thumb and cover pictures. The first name that exists wins.
std::optional<std::filesystem::path> find_video_poster(const std::filesystem::path& video);

// A poster beside the video when one decodes, otherwise one frame extracted with ffmpeg. A frame
// counts only when ffmpeg wrote a WebP picture; when the middle of the clip gives none, the start
// is tried before answering false.
bool generate_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                              std::uint32_t size, MediaTools& tools = media_tools());

// Whether this thread's last generate_video_thumbnail failed only because ffmpeg was stopped at
// its time limit: a busy machine, not the file, so the failure is not remembered.
bool video_thumbnail_ran_out_of_time();

}  // namespace mirrowdale::services
