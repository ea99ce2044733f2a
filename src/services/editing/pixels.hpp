#pragma once
// The adjustment of an image's brightness, contrast and gamma, and the formats an adjusted image
// can be written in.
//
// Pixels are held as one 8-bit RGBA buffer of the whole picture and adjusted in place, tile by
// tile, on a few threads. The rule is computed in single precision in a fixed order, and its dither
// is a pure function of each value's index in the whole picture (SipHash-1-3 with zero keys), so
// one input always gives one output, byte for byte, however the picture is cut.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/media/image_decoding.hpp"

namespace mirrowdale::services::editing {

struct Adjustments {
    std::int32_t brightness = 0;
    std::int32_t contrast = 0;
    std::int32_t gamma = 0;
    bool none() const { return brightness == 0 && contrast == 0 && gamma == 0; }
};

// An allocator whose resize leaves new bytes as the heap gives them. A picture's buffer is written
// whole, tile by tile on several threads, right after it is sized: zeroing it first would touch
// every page of it once more, on one thread.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using PixelBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// A decoded picture as 8-bit RGBA, row by row, with whether the source had an alpha channel.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool had_alpha = false;
    PixelBytes rgba;
};

// SipHash-1-3 with both keys zero over the 8 little-endian bytes of `value`.
std::uint64_t siphash13_zero_key(std::uint64_t value);

// Any decoded picture as 8-bit RGBA: 16-bit and float samples scaled to 8 bits, grey spread to
// R, G and B, a missing alpha made 255. A picture in memory is read where it lies.
std::expected<RgbaImage, std::string> to_rgba8(const Picture& picture);

// The pixel rule, in place on R, G and B (alpha untouched). Never fails.
void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments);

enum class ImageFormat { Jpeg, Png, WebP, Tiff, Bmp };

// The extension after the last dot of the file name (not a leading dot), lower-cased; empty when
// there is none.
std::string adjustable_extension(const std::filesystem::path& path);
std::optional<ImageFormat> format_for_extension(std::string_view lower_extension);

// The image as the library's picture: RGBA when the source had alpha, else RGB.
std::expected<Picture, std::string> to_picture(const RgbaImage& image);

// Encodes the image in the format (JPEG at quality 75, PNG, lossless WebP, TIFF, BMP), pixels
// only, straight from its buffer, and writes it to `path`, created or truncated with 0666 before
// the creation mask.
std::expected<void, std::string> save_image_in_format(const RgbaImage& image, const std::filesystem::path& path,
                                                      ImageFormat format);

// Opens the existing file for writing and fsyncs it (retried on EINTR).
std::expected<void, std::string> sync_file_path(const std::filesystem::path& path);

// fsync of a folder, so a rename or unlink inside it is durable.
void sync_folder(const std::filesystem::path& folder);

// "{pid}-{nanoseconds since 1970}", read anew on every call, for temporary names.
std::string unique_stamp();

}  // namespace mirrowdale::services::editing
