#include "services/media/thumbnails.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include "services/import/staged_file.hpp"
#include "services/media/log_target.hpp"
#include "services/media/media_files.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {
namespace {

// Lossless WebP preset (0 fastest, 9 smallest). Thumbnails are written once per file during
// scans of whole libraries. On a 400x300 photo level 1 encodes in about 45 ms where 4 takes 85 ms
// and 6 over 200 ms, for files only 4 % smaller; level 0 saves 20 ms but writes 20 % more.
constexpr int kWebpLosslessLevel = 1;

// Holds one reference of an image made by an operation, for the length of one step.
Picture adopt(VipsImage* image) { return Picture(image); }

std::expected<Picture, std::string> resize_exact(const Picture& in, Dimensions target) {
    if (static_cast<std::uint32_t>(in.width()) == target.width &&
        static_cast<std::uint32_t>(in.height()) == target.height)
        return in;
    double hscale = static_cast<double>(target.width) / in.width();
    double vscale = static_cast<double>(target.height) / in.height();
    VipsImage* out = nullptr;
    // A linear kernel after the box shrink: area averaging for reductions, a blend of the two
    // neighbouring pixels for enlargements, and no overshoot that would alter alpha.
    if (vips_resize(in.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0)
        return std::unexpected(take_image_error());
    Picture resized = adopt(out);
    if (static_cast<std::uint32_t>(resized.width()) != target.width ||
        static_cast<std::uint32_t>(resized.height()) != target.height)
        return std::unexpected(fmt::format("resampler produced {}x{} instead of {}x{}", resized.width(),
                                           resized.height(), target.width, target.height));
    return resized;
}

bool is_srgb8(VipsImage* im) {
    return im->BandFmt == VIPS_FORMAT_UCHAR && (im->Type == VIPS_INTERPRETATION_sRGB) &&
           (im->Bands == 3 || im->Bands == 4);
}

// Brings any layout to 8-bit RGB or RGBA: grey is spread over three channels, 16-bit and float
// samples are mapped to 8 bits, other colour spaces are converted to sRGB.
std::expected<Picture, std::string> to_rgb8(Picture pic) {
    VipsImage* out = nullptr;
    if (!is_srgb8(pic.get()) && pic.bands() != 2 && pic.bands() != 1) {
        if (vips_colourspace(pic.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
            pic = adopt(out);
        } else {
            vips_error_clear();
        }
    }
    if (pic.get()->BandFmt != VIPS_FORMAT_UCHAR) {
        // Grey 16-bit and float data fall through the colour conversion; scale them by range.
        double scale = pic.get()->BandFmt == VIPS_FORMAT_USHORT ? 1.0 / 257.0
                       : vips_band_format_isfloat(pic.get()->BandFmt) ? 255.0
                                                                       : 1.0;
        if (vips_linear1(pic.get(), &out, scale, 0.0, nullptr) != 0) return std::unexpected(take_image_error());
        pic = adopt(out);
        if (vips_cast_uchar(pic.get(), &out, nullptr) != 0) return std::unexpected(take_image_error());
        pic = adopt(out);
    }
    int bands = pic.bands();
    if (bands == 1 || bands == 2) {
        VipsImage* grey = nullptr;
        if (vips_extract_band(pic.get(), &grey, 0, nullptr) != 0) return std::unexpected(take_image_error());
        Picture g = adopt(grey);
        std::vector<VipsImage*> parts{g.get(), g.get(), g.get()};
        Picture alpha;
        if (bands == 2) {
            VipsImage* a = nullptr;
            if (vips_extract_band(pic.get(), &a, 1, nullptr) != 0) return std::unexpected(take_image_error());
            alpha = adopt(a);
            parts.push_back(alpha.get());
        }
        if (vips_bandjoin(parts.data(), &out, static_cast<int>(parts.size()), nullptr) != 0)
            return std::unexpected(take_image_error());
        pic = adopt(out);
    } else if (bands > 4) {
        if (vips_extract_band(pic.get(), &out, 0, "n", 4, nullptr) != 0) return std::unexpected(take_image_error());
        pic = adopt(out);
    }
    return pic;
}

// Reads the pixels into memory; this is where decoding actually happens for lazily opened files.
std::expected<std::vector<unsigned char>, std::string> pixels_of(const Picture& pic) {
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(pic.get(), &size);
    if (mem == nullptr) return std::unexpected(take_image_error());
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + size);
    g_free(mem);
    return bytes;
}

unsigned char over_white(unsigned char c, float m) {
    float v = static_cast<float>(c) * m + (1.0f - m) * 255.0f;
    return static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
}

std::vector<unsigned char> flatten_rgba(const std::vector<unsigned char>& rgba) {
    std::vector<unsigned char> rgb(rgba.size() / 4 * 3, 255);
    for (std::size_t p = 0, q = 0; p + 3 < rgba.size(); p += 4, q += 3) {
        unsigned char a = rgba[p + 3];
        if (a == 0) continue;
        if (a == 255) {
            std::copy_n(&rgba[p], 3, &rgb[q]);
            continue;
        }
        float m = static_cast<float>(a) / 255.0f;
        for (int c = 0; c < 3; ++c) rgb[q + c] = over_white(rgba[p + c], m);
    }
    return rgb;
}

// 8-bit RGB pixels in rows, ready for the encoder.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> bytes;
};

std::expected<Picture, std::string> rgb_picture(const RgbPixels& rgb) {
    VipsImage* im = vips_image_new_from_memory_copy(rgb.bytes.data(), rgb.bytes.size(), rgb.width, rgb.height, 3,
                                                    VIPS_FORMAT_UCHAR);
    if (im == nullptr) return std::unexpected(take_image_error());
    return adopt(im);
}

std::expected<RgbPixels, std::string> flatten_pixels(const Picture& picture) {
    TRY_OK(ensure_image_library());
    bool alpha = picture.has_alpha();
    TRY(rgb8, to_rgb8(picture));
    TRY(pixels, pixels_of(rgb8));
    RgbPixels out{rgb8.width(), rgb8.height(), {}};
    if (rgb8.bands() == 3) {
        out.bytes = std::move(pixels);
    } else if (alpha) {
        out.bytes = flatten_rgba(pixels);
    } else {  // A fourth band that is not alpha is dropped.
        out.bytes.reserve(pixels.size() / 4 * 3);
        for (std::size_t p = 0; p + 3 < pixels.size(); p += 4)
            out.bytes.insert(out.bytes.end(), &(pixels)[p], &(pixels)[p + 3]);
    }
    return out;
}

// The picture after fitting and flattening.
std::expected<RgbPixels, std::string> render(const Picture& source, std::uint32_t size) {
    Dimensions target = fit_into_square(static_cast<std::uint32_t>(source.width()),
                                        static_cast<std::uint32_t>(source.height()), size);
    TRY(resized, resize_exact(source, target));
    return flatten_pixels(resized);
}

// Lossless WebP in the simple format: one VP8L chunk, no metadata.
std::expected<std::string, std::string> encode_lossless_webp(const RgbPixels& rgb) {
    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, kWebpLosslessLevel))
        return std::unexpected(std::string("WebP encoder set-up failed"));
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::unexpected(std::string("WebP encoder set-up failed"));
    pic.use_argb = 1;
    pic.width = rgb.width;
    pic.height = rgb.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    bool ok = WebPPictureImportRGB(&pic, rgb.bytes.data(), rgb.width * 3) && WebPEncode(&config, &pic);
    int code = pic.error_code;
    WebPPictureFree(&pic);
    std::string bytes;
    if (ok) bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) return std::unexpected(fmt::format("WebP encoding failed (error {})", code));
    return bytes;
}

std::expected<void, std::string> encode_to(const RgbPixels& rgb, const std::filesystem::path& destination) {
    TRY(bytes, encode_lossless_webp(rgb));
    return publish_file(destination, bytes);
}

// Opens an image for a thumbnail, letting the decoder shrink while decoding when that still leaves
// at least the thumbnail's size on both sides.
std::expected<Picture, std::string> open_for_thumbnail(const std::filesystem::path& source, std::uint32_t size) {
    auto header = open_image_file(source, {.shrink = 1.0, .sequential = true});
    if (!header) return header;
    Dimensions target = fit_into_square(static_cast<std::uint32_t>(header->width()),
                                        static_cast<std::uint32_t>(header->height()), size);
    double shrink = std::min(static_cast<double>(header->width()) / target.width,
                             static_cast<double>(header->height()) / target.height);
    shrink = std::floor(shrink);
    if (shrink < 2.0) return header;
    auto shrunk = open_image_file(source, {.shrink = shrink, .sequential = true});
    if (!shrunk) return header;
    if (static_cast<std::uint32_t>(shrunk->width()) < target.width ||
        static_cast<std::uint32_t>(shrunk->height()) < target.height)
        return header;
    return shrunk;
}

// Decodes, fits and writes a poster or image without logging; the caller decides what to say.
struct ThumbnailFailure {
    bool decoding;
    std::string text;
};

std::expected<void, ThumbnailFailure> thumbnail_from_file(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          std::uint32_t size) {
    auto picture = open_for_thumbnail(source, size);
    if (!picture) return std::unexpected(ThumbnailFailure{true, picture.error()});
    auto rgb = render(*picture, size);
    if (!rgb) return std::unexpected(ThumbnailFailure{true, rgb.error()});
    if (auto ok = encode_to(*rgb, destination); !ok) return std::unexpected(ThumbnailFailure{false, ok.error()});
    return {};
}

}  // namespace

std::string thumbnail_file_name(std::string_view file_hash) {
    return fmt::format("{}.webp", file_hash.substr(0, 16));
}

bool thumbnail_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Dimensions fit_into_square(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
    if (width == 0 || height == 0) return {1, 1};
    double ratio = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
    auto side = [ratio](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
    };
    return {side(width), side(height)};
}

std::expected<Picture, std::string> flatten_onto_white(const Picture& picture) {
    return with_own_image_errors([&]() -> std::expected<Picture, std::string> {
        TRY(rgb, flatten_pixels(picture));
        return rgb_picture(rgb);
    });
}

bool save_thumbnail(const Picture& picture, const std::filesystem::path& destination, std::uint32_t size) {
    auto rgb = with_own_image_errors([&] { return render(picture, size); });
    if (!rgb) {
        util::log::error(kThumbnailLogTarget, "Failed to save thumbnail: {}", rgb.error());
        return false;
    }
    if (auto ok = encode_to(*rgb, destination); !ok) {
        util::log::error(kThumbnailLogTarget, "Failed to save thumbnail: {}", ok.error());
        return false;
    }
    return true;
}

bool generate_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint32_t size) {
    // One run from the file to the written thumbnail: the decoder's error text is this file's.
    auto done = with_own_image_errors([&] { return thumbnail_from_file(source, destination, size); });
    if (done) return true;
    if (done.error().decoding) {
        util::log::error(kThumbnailLogTarget, "[Thumbnail] Decoder failed for path={}: {}", source.string(),
                         done.error().text);
    } else {
        util::log::error(kThumbnailLogTarget, "Failed to save thumbnail: {}", done.error().text);
    }
    return false;
}

namespace {

// Enough for the RIFF header, the first chunk's header and the picture size inside it, in each of
// the simple lossy, lossless and extended layouts.
constexpr std::size_t kWebpHeadBytes = 64;

std::uint32_t little_endian32(const std::uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

bool holds_webp_picture(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::array<std::uint8_t, kWebpHeadBytes> head{};
    ssize_t got = ::fstat(fd, &st) == 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
    ::close(fd);
    if (got < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WEBP", 4) != 0)
        return false;
    if (static_cast<std::uint64_t>(little_endian32(head.data() + 4)) + 8 > static_cast<std::uint64_t>(st.st_size))
        return false;
    int width = 0, height = 0;
    return WebPGetInfo(head.data(), static_cast<std::size_t>(got), &width, &height) != 0 && width > 0 && height > 0;
}

std::optional<std::filesystem::path> find_video_poster(const std::filesystem::path& video) {
    static constexpr std::array<std::string_view, 4> kSuffixes = {"", "-poster", "-thumb", "-fanart"};
    static constexpr std::array<std::string_view, 4> kExtensions = {".jpg", ".jpeg", ".png", ".webp"};
    static constexpr std::array<std::string_view, 4> kFolderNames = {"folder", "poster", "thumb", "cover"};
    // A bare name has the current folder as its parent; only "/" and the like have none.
    auto name = last_path_component(video);
    if (!name || !video.has_filename()) return std::nullopt;
    std::filesystem::path folder = video.parent_path();
    std::string stem = *name;
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
    if (!is_valid_utf8(*name) || !is_valid_utf8(stem)) return std::nullopt;
    std::error_code ec;
    auto exists = [&](const std::string& candidate) {
        return std::filesystem::exists(folder / candidate, ec);
    };
    for (auto suffix : kSuffixes) {
        for (auto ext : kExtensions) {
            for (const std::string& base : {*name, stem}) {
                std::string candidate = fmt::format("{}{}{}", base, suffix, ext);
                if (exists(candidate)) return folder / candidate;
            }
        }
    }
    for (auto base : kFolderNames) {
        for (auto ext : kExtensions) {
            std::string candidate = fmt::format("{}{}", base, ext);
            if (exists(candidate)) return folder / candidate;
        }
    }
    return std::nullopt;
}

namespace {

std::vector<std::string> frame_arguments(std::span<const std::string> hardware, const std::filesystem::path& video,
                                         double seek, std::uint32_t size, const std::filesystem::path& out) {
    std::vector<std::string> args = {"-y", "-skip_frame", "nokey"};
    args.insert(args.end(), hardware.begin(), hardware.end());
    args.insert(args.end(), {"-ss", seek_text(seek), "-i", tool_input_path(video), "-vframes", "1", "-vsync",
                             "passthrough", "-vf", fmt::format("scale={}:-1", size), "-c:v", "libwebp", "-quality",
                             "85", "-f", "webp", tool_input_path(out)});
    return args;
}

// One frame from the middle of the video (or half a second in, for short or unreadable ones),
// written by ffmpeg under a temporary name and renamed into place once it holds a picture. A clip
// with no key frame after that point gives nothing there, so the frame is then taken from the
// start; when that fails too there is no thumbnail and nothing is left behind.
// Whether this thread's last video thumbnail failed only because ffmpeg ran out of time.
thread_local bool frame_ran_out_of_time = false;

bool extract_frame(const std::filesystem::path& video, const std::filesystem::path& destination, std::uint32_t size,
                   MediaTools& tools) {
    if (!tools.ffmpeg_available()) return false;
    auto probe = tools.probe_media_info(video);
    const double middle = probe && probe->duration > 1.0 ? probe->duration * 0.5 : 0.5;
    auto staged = staging_path(destination, ".webp");
    for (double seek : {middle, 0.0}) {
        bool ran = tools.run_ffmpeg(
            [&](std::span<const std::string> hardware) { return frame_arguments(hardware, video, seek, size, staged); },
            tools.settings().thumbnail_limit, &frame_ran_out_of_time);
        if (ran && holds_webp_picture(staged)) return publish_staged(staged, destination).has_value();
        remove_quietly(staged);
    }
    return false;
}

}  // namespace

bool video_thumbnail_ran_out_of_time() { return frame_ran_out_of_time; }

bool generate_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                              std::uint32_t size, MediaTools& tools) {
    frame_ran_out_of_time = false;
    if (auto poster = find_video_poster(video)) {
        // A poster that cannot be used is passed over in silence: the frame is the fallback.
        if (with_own_image_errors([&] { return thumbnail_from_file(*poster, destination, size); })) {
            util::log::info(kThumbnailLogTarget, "Used existing thumbnail: {}", poster->string());
            return true;
        }
    }
    return extract_frame(video, destination, size, tools);
}

}  // namespace mirrowdale::services
