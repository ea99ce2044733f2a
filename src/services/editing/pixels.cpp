#include "services/editing/pixels.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <vips/vips.h>

namespace mirrowdale::services::editing {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                  v3 = 0x7465646279746573ull;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::string vips_failure() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown image library error") : text;
}

// One reference of a VipsImage, dropped on scope exit.
struct Owned {
    VipsImage* image = nullptr;
    ~Owned() {
        if (image) g_object_unref(image);
    }
};

std::uint8_t scale16(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) + 128) / 257); }
std::uint8_t scale_float(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

}  // namespace

std::uint64_t siphash13_zero_key(std::uint64_t value) {
    SipState s;
    s.block(value);
    s.block(std::uint64_t{8} << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::expected<RgbaImage, std::string> to_rgba8(const Picture& picture) {
    if (!picture) return std::unexpected("no picture");
    VipsImage* in = picture.get();
    Owned converted;
    // CMYK and other colour spaces come to sRGB first; grey and RGB are read as they are.
    if (in->Type == VIPS_INTERPRETATION_CMYK || in->Type == VIPS_INTERPRETATION_LAB ||
        in->Type == VIPS_INTERPRETATION_LABS || in->Type == VIPS_INTERPRETATION_XYZ) {
        if (vips_colourspace(in, &converted.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return std::unexpected(vips_failure());
        in = converted.image;
    }
    Owned cast;
    auto format = in->BandFmt;
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT && format != VIPS_FORMAT_FLOAT &&
        format != VIPS_FORMAT_DOUBLE) {
        if (vips_cast(in, &cast.image, VIPS_FORMAT_UCHAR, nullptr) != 0) return std::unexpected(vips_failure());
        in = cast.image;
        format = VIPS_FORMAT_UCHAR;
    }
    size_t size = 0;
    void* memory = vips_image_write_to_memory(in, &size);
    if (!memory) return std::unexpected(vips_failure());
    const int bands = in->Bands;
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(in->Xsize);
    out.height = static_cast<std::uint32_t>(in->Ysize);
    out.had_alpha = bands == 2 || bands >= 4;
    const std::size_t pixels = static_cast<std::size_t>(out.width) * out.height;
    out.rgba.resize(pixels * 4);
    auto sample = [&](std::size_t index) -> std::uint8_t {
        switch (format) {
            case VIPS_FORMAT_UCHAR:
                return static_cast<const std::uint8_t*>(memory)[index];
            case VIPS_FORMAT_USHORT:
                return scale16(static_cast<const std::uint16_t*>(memory)[index]);
            case VIPS_FORMAT_FLOAT:
                return scale_float(static_cast<const float*>(memory)[index]);
            default:
                return scale_float(static_cast<const double*>(memory)[index]);
        }
    };
    for (std::size_t p = 0; p < pixels; ++p) {
        std::size_t base = p * static_cast<std::size_t>(bands);
        std::uint8_t* px = &out.rgba[p * 4];
        if (bands <= 2) {
            px[0] = px[1] = px[2] = sample(base);
            px[3] = bands == 2 ? sample(base + 1) : 255;
        } else {
            px[0] = sample(base);
            px[1] = sample(base + 1);
            px[2] = sample(base + 2);
            px[3] = bands >= 4 ? sample(base + 3) : 255;
        }
    }
    g_free(memory);
    return out;
}

void apply_adjustment_pixels(RgbaImage& image, const Adjustments& a) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    std::vector<float> values(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) values[p * 3 + c] = static_cast<float>(image.rgba[p * 4 + c]);

    if (a.brightness != 0) {
        const float factor = std::max(static_cast<float>(a.brightness) / 100.0f + 1.0f, 0.0f);
        for (auto& v : values) v = v * factor;
    }
    if (a.contrast != 0) {
        const float factor = (static_cast<float>(a.contrast) + 100.0f) / 100.0f;
        for (auto& v : values) v = (v + -127.0f) * factor + 127.0f;
    }
    if (a.gamma != 0) {
        const float exponent = std::pow(3.0f, static_cast<float>(-a.gamma) / 100.0f);
        for (auto& v : values) v = std::pow(std::min(255.0f, std::max(0.0f, v)) / 255.0f, exponent) * 255.0f;
    }
    const float amplitude = a.gamma != 0 ? static_cast<float>(std::abs(a.gamma)) / 100.0f * 0.5f + 0.5f : 0.5f;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto r = static_cast<float>(siphash13_zero_key(k) % 1000);
        values[k] = (r / 500.0f + -1.0f) * amplitude + values[k];
    }
    for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) {
            float v = std::min(255.0f, std::max(0.0f, values[p * 3 + c]));
            image.rgba[p * 4 + c] = static_cast<std::uint8_t>(v);
        }
}

std::string adjustable_extension(const std::filesystem::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

std::optional<ImageFormat> format_for_extension(std::string_view ext) {
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "png") return ImageFormat::Png;
    if (ext == "webp") return ImageFormat::WebP;
    if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
    if (ext == "bmp") return ImageFormat::Bmp;
    return std::nullopt;
}

std::expected<Picture, std::string> to_picture(const RgbaImage& image) {
    if (auto ready = ensure_image_library(); !ready) return std::unexpected(ready.error());
    const int bands = image.had_alpha ? 4 : 3;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    std::vector<std::uint8_t> packed;
    const std::uint8_t* data = image.rgba.data();
    if (!image.had_alpha) {
        packed.resize(pixels * 3);
        for (std::size_t p = 0; p < pixels; ++p) std::memcpy(&packed[p * 3], &image.rgba[p * 4], 3);
        data = packed.data();
    }
    VipsImage* made = vips_image_new_from_memory_copy(data, pixels * bands, static_cast<int>(image.width),
                                                      static_cast<int>(image.height), bands, VIPS_FORMAT_UCHAR);
    if (!made) return std::unexpected(vips_failure());
    made->Type = VIPS_INTERPRETATION_sRGB;
    return Picture(made);
}

std::expected<void, std::string> save_image_in_format(const RgbaImage& image, const std::filesystem::path& path,
                                                      ImageFormat format) {
    auto picture = to_picture(image);
    if (!picture) return std::unexpected(picture.error());
    void* buffer = nullptr;
    size_t length = 0;
    int rc = -1;
    VipsImage* in = picture->get();
    switch (format) {
        case ImageFormat::Jpeg:
            rc = vips_jpegsave_buffer(in, &buffer, &length, "Q", 75, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Png:
            rc = vips_pngsave_buffer(in, &buffer, &length, "strip", TRUE, nullptr);
            break;
        case ImageFormat::WebP:
            rc = vips_webpsave_buffer(in, &buffer, &length, "lossless", TRUE, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Tiff:
            rc = vips_tiffsave_buffer(in, &buffer, &length, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Bmp:
            rc = vips_magicksave_buffer(in, &buffer, &length, "format", "BMP", "strip", TRUE, nullptr);
            break;
    }
    if (rc != 0) return std::unexpected(vips_failure());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        g_free(buffer);
        return std::unexpected(std::string(std::strerror(errno)));
    }
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    std::string failure;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, std::min<std::size_t>(length - done, 8192));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    g_free(buffer);
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

std::expected<void, std::string> sync_file_path(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    std::string failure = rc != 0 ? std::strerror(errno) : "";
    ::close(fd);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

std::string unique_stamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}-{}", static_cast<std::uint32_t>(::getpid()), nanos);
}

}  // namespace mirrowdale::services::editing
