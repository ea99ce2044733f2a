#pragma once
// The adjustment of an image's brightness, contrast and gamma, and the formats an adjusted image
// can be written in.
//
// Pixels are held as one 8-bit buffer of the whole picture, R, G, B and A or only R, G and B, and
// adjusted in place, tile by tile, on a few threads. The rule is computed in single precision in a
// fixed order, and its dither is a pure function of each value's index in the whole picture
// (SipHash-1-3 with zero keys), so one input always gives one output, byte for byte, however the
// picture is cut and however many hashes the processor computes at once.
//
// A picture's buffer is large (72 MB for 24 megapixels of RGB) and mapping it afresh costs tens of
// milliseconds of page faults, so the buffer of the last picture is kept for the next for a while
// (`reused_picture_buffer`); the pool's threads also run the writers of one adjusted picture side
// by side (`run_side_by_side`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// A decoded picture as 8-bit samples, pixel by pixel and row by row: R, G, B and A, or R, G and B
// alone where `bands` is 3; with whether the source had an alpha channel.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool had_alpha = false;
    PixelBytes rgba;
    std::uint32_t bands = 4;
};

// SipHash-1-3 with both keys zero over the 8 little-endian bytes of `value`.
std::uint64_t siphash13_zero_key(std::uint64_t value);

// Any decoded picture as 8-bit RGBA: 16-bit and float samples scaled to 8 bits, grey spread to
// R, G and B, a missing alpha made 255. A picture in memory is read where it lies.
std::expected<RgbaImage, std::string> to_rgba8(const Picture& picture);

// Any picture as `to_rgba8` makes it, but with three bands when the source has no alpha, written
// into `buffer`'s memory (grown when it is too small). An 8-bit picture of three or four bands in
// a colour space read as it is (a photograph's) is decoded straight into the buffer.
std::expected<RgbaImage, std::string> to_packed8(const Picture& picture, PixelBytes buffer = {});

// Opens and decodes the file into `buffer`'s memory, laid out as `to_packed8` says.
std::expected<RgbaImage, std::string> decode_packed8(const std::filesystem::path& path, PixelBytes buffer = {});

// The buffer the last picture gave back while it is still kept, else an empty one; one who takes
// it gives it back with `keep_picture_buffer` when done. One buffer is kept at most, for
// `kKeptBufferSeconds` after its last use, so a program that no longer adjusts holds none.
inline constexpr int kKeptBufferSeconds = 30;
PixelBytes reused_picture_buffer();
void keep_picture_buffer(PixelBytes buffer);

// How the dither's hashes are computed: four at a time in the compiler's generic vectors on the
// baseline instruction set, four in 256-bit AVX2 registers, or eight in 512-bit AVX-512 registers
// with their rotate instruction. Every way gives the same bytes.
enum class DitherHashing { Portable, Avx2, Avx512 };

// The ways this processor runs, the widest last.
std::vector<DitherHashing> supported_dither_hashing();

// The pixel rule, in place on R, G and B (alpha untouched), with the widest hashing the processor
// runs or the one given (which it must run). Never fails.
void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments);
void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments, DitherHashing hashing);

// Runs each job once, side by side on the calling thread and the pixel pool's, and returns when
// all have run. A job no pool thread has begun by the time the caller is free runs on the caller,
// so this never waits for a pool thread to become free. Jobs must not throw. The caller must not be
// inside a use of the image library (`with_own_image_errors`): a job that fails runs again alone,
// which waits until every other use has ended, the caller's too.
void run_side_by_side(std::span<const std::function<void()>> jobs);

enum class ImageFormat { Jpeg, Png, WebP, Tiff, Bmp };

// The extension after the last dot of the file name (not a leading dot), lower-cased; empty when
// there is none.
std::string adjustable_extension(const std::filesystem::path& path);
std::optional<ImageFormat> format_for_extension(std::string_view lower_extension);

// The image as the library's picture: RGBA when the source had alpha, else RGB.
std::expected<Picture, std::string> to_picture(const RgbaImage& image);

// Writes the image's library thumbnail (`save_thumbnail` of `to_picture`, the same bytes) straight
// from its buffer. Logs and answers false on a failure.
bool save_thumbnail_of(const RgbaImage& image, const std::filesystem::path& destination, std::uint32_t size);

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

// Writes `text` as a journal record in `folder` (created when missing): under a temporary name,
// fsynced, then renamed onto `replacing` or, when that is empty, onto a new "{stamp}.json", and
// the folder fsynced, so the record is there whole or not at all. Answers the record's path;
// `what` names the record in the error of a write that failed.
std::expected<std::filesystem::path, std::string> publish_journal_record(const std::filesystem::path& folder,
                                                                         const std::string& text,
                                                                         const std::filesystem::path& replacing,
                                                                         std::string_view what);

}  // namespace mirrowdale::services::editing
