#pragma once
// Decoding of still images (PNG, JPEG, WebP, TIFF, GIF, BMP, OpenEXR) through the image library.
//
// The decoder is chosen by the file name's extension alone, and a file is handed to it only when it
// is not empty and starts with its format's signature, so an empty file or one whose content does
// not match its extension fails with a plain error (some decoders abort the process on an empty
// file). A file cut short fails when its pixels are read. Only regular files are opened (a named pipe would block the
// decoder). A picture whose decoded pixel buffer would exceed 512 MiB is refused before any pixel
// is read. Every call may run on any thread that may block; the library is set up once, on first
// use, with small per-pipeline thread counts because callers already decode many files at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

typedef struct _VipsImage VipsImage;

namespace mirrowdale::services {

// Largest decoded pixel buffer accepted, in bytes.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// Threads that one image pipeline may use. Decoding and WebP encoding are serial whatever this is;
// the pipeline's threads only share the resampling. Thumbnail passes already run up to eight files
// side by side, and there a second thread per pipeline lost throughput (bench_thumbnails: a 12 MP
// JPEG at 8 in flight made 21.5 files/s with one thread, 13.5 with two), while one file alone
// gained little (7.1 against 9.0 files/s).
inline constexpr int kImagePipelineThreads = 1;

// Sets the image library up once per process; later calls answer the first outcome.
std::expected<void, std::string> ensure_image_library();

// Writes the one environment variable the image library's set-up would otherwise write later
// (its install prefix, VIPSHOME), when it is unset. Call it on the main thread before any other
// thread starts: a set-up that wrote the environment on a worker thread would move the
// environment under a thread that is copying it for a child process (ffmpeg, ffprobe).
void prepare_image_library_environment(const char* program);

// A picture held by the image library, with its channel layout (grey, grey with alpha, RGB or
// RGBA; 8-bit, 16-bit or 32-bit float samples). Copies share the pixels.
class Picture {
public:
    Picture() = default;
    // Takes over one reference of `image`.
    explicit Picture(VipsImage* image) : image_(image) {}
    Picture(const Picture& other);
    Picture& operator=(const Picture& other);
    Picture(Picture&& other) noexcept;
    Picture& operator=(Picture&& other) noexcept;
    ~Picture();

    VipsImage* get() const { return image_; }
    explicit operator bool() const { return image_ != nullptr; }
    int width() const;
    int height() const;
    int bands() const;
    bool has_alpha() const;

private:
    VipsImage* image_ = nullptr;
};

// How a file is opened: `shrink` asks the decoder to scale down while decoding when the format
// can (JPEG by 2, 4 or 8; WebP without alpha by any factor); `sequential` streams pixels top to
// bottom for one-pass pipelines.
struct DecodeOptions {
    double shrink = 1.0;
    bool sequential = false;
};

// Opens a file lazily: the header is read and checked against the size limit, pixels follow on
// demand. Errors are the decoder's text.
std::expected<Picture, std::string> open_image_file(const std::filesystem::path& path,
                                                    DecodeOptions options = {});

// Opens and fully decodes a file into memory.
std::expected<Picture, std::string> decode_image_file(const std::filesystem::path& path);

// Width and height from the file's header, without decoding pixels, or why they cannot be read
// (an empty file, content of another kind, a header cut short, the decoder's own text).
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_image_header(const std::filesystem::path& path);

// Width and height from the file's header, without decoding pixels; nothing on any failure.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_image_dimensions(const std::filesystem::path& path);

// Takes and clears the image library's error text of this failure.
std::string take_image_error();

// The image library keeps one error text for the whole process, and the failures of every thread
// add to it: read while other threads decode, a failure's text may be theirs.  So every use of the
// library runs inside `with_own_image_errors`: side by side with the others as a rule and, when it
// fails, once more on its own, the library's error text cleared first, so the words it reports are
// its own.  `work` answers something that tests false on failure (an `std::expected`), and must be
// safe to run twice: it may write nothing but what a success leaves.  A call inside another is
// part of the outer one.
namespace detail {
class ImageWork {
public:
    explicit ImageWork(bool alone);
    ~ImageWork();
    ImageWork(const ImageWork&) = delete;
    ImageWork& operator=(const ImageWork&) = delete;
    // Whether this thread is inside a run already.
    static bool nested();

private:
    bool alone_;
};
}  // namespace detail

template <class Work>
auto with_own_image_errors(Work work) -> decltype(work()) {
    if (detail::ImageWork::nested()) return work();
    {
        detail::ImageWork side_by_side(false);
        auto result = work();
        if (result) return result;
    }
    detail::ImageWork alone(true);
    return work();
}

}  // namespace mirrowdale::services
