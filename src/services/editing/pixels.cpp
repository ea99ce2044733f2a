#include "services/editing/pixels.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
    Owned() = default;
    explicit Owned(VipsImage* taken) : image(taken) {}
    Owned(Owned&& other) noexcept : image(std::exchange(other.image, nullptr)) {}
    Owned& operator=(Owned&&) = delete;
    ~Owned() {
        if (image) g_object_unref(image);
    }
    VipsImage* take() { return std::exchange(image, nullptr); }
};

// The 4-band picture as sRGB: itself with a reference of its own, or its first three bands when
// the source had no alpha.
std::expected<Owned, std::string> rgb_or_rgba(VipsImage* rgba, bool had_alpha) {
    rgba->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* out = nullptr;
    if (had_alpha) {
        g_object_ref(rgba);
        out = rgba;
    } else if (vips_extract_band(rgba, &out, 0, "n", 3, nullptr) != 0) {
        return std::unexpected(vips_failure());
    }
    out->Type = VIPS_INTERPRETATION_sRGB;
    return Owned(out);
}

std::uint8_t scale16(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) + 128) / 257); }
std::uint8_t scale_float(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// Pixel work is cut into tiles and spread over a small pool of threads kept for it. The calling
// thread works through tiles as well and waits only for tiles another thread has already begun,
// so a call never waits for a pool thread to become free: when every pool thread is busy with
// other pictures, the caller does all of its tiles itself. The pool has one thread fewer than the
// processors the process may run on, eight at most in all, however many pictures are worked on at
// once.
constexpr std::size_t kMostTileThreads = 8;

std::size_t tile_threads() {
    static const std::size_t threads = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::size_t{1};
        return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 1, kMostTileThreads);
    }();
    return threads;
}

// Made on first use and never destroyed: a pool thread may still be leaving a helper that found
// no tile left when the process exits.
boost::asio::thread_pool* tile_pool() {
    static auto* pool =
        tile_threads() > 1 ? new boost::asio::thread_pool(static_cast<int>(tile_threads() - 1)) : nullptr;
    return pool;
}

using TileWork = std::function<void(std::size_t first, std::size_t last)>;

// One call's tiles. Helpers hold it by a shared pointer: one that starts after the last tile was
// claimed finds nothing to do and never touches `work`, which lives only as long as the call.
struct TileRun {
    std::size_t count = 0;
    std::size_t grain = 1;
    std::size_t tiles = 0;
    const TileWork* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};

    void work_through() {
        for (;;) {
            const std::size_t tile = next.fetch_add(1, std::memory_order_relaxed);
            if (tile >= tiles) return;
            const std::size_t first = tile * grain;
            (*work)(first, std::min(count, first + grain));
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == tiles) done.notify_all();
        }
    }
};

// Runs `work(first, last)` once for each range of [0, count) cut into consecutive ranges of
// `grain` items (the last may be shorter), in no particular order, on the calling thread and the
// pool's; returns when every range has run. `work` must not throw.
void for_each_tile(std::size_t count, std::size_t grain, const TileWork& work) {
    if (count == 0) return;
    auto run = std::make_shared<TileRun>();
    run->count = count;
    run->grain = std::max<std::size_t>(grain, 1);
    run->tiles = (count - 1) / run->grain + 1;
    run->work = &work;
    if (auto* pool = tile_pool(); pool && run->tiles > 1) {
        const std::size_t helpers = std::min(run->tiles - 1, tile_threads() - 1);
        for (std::size_t i = 0; i < helpers; ++i) boost::asio::post(*pool, [run] { run->work_through(); });
    }
    run->work_through();
    // Every tile is claimed now: wait for those still being worked on elsewhere.
    for (auto done = run->done.load(std::memory_order_acquire); done != run->tiles;
         done = run->done.load(std::memory_order_acquire))
        run->done.wait(done, std::memory_order_acquire);
}

// Pixels per tile: 256 KiB of RGBA, small enough to stay in a core's cache while it is worked on.
constexpr std::size_t kTilePixels = 64 * 1024;

// Pixels [first, last) of band-interleaved samples as RGBA: grey spread to R, G and B, a missing
// alpha made 255, bands past the fourth ignored.
template <class Sample, class Scale>
void spread_to_rgba(const Sample* source, int bands, std::uint8_t* rgba, std::size_t first, std::size_t last,
                    Scale scale) {
    const auto step = static_cast<std::size_t>(bands);
    for (std::size_t p = first; p < last; ++p) {
        const Sample* in = source + p * step;
        std::uint8_t* px = rgba + p * 4;
        if (bands <= 2) {
            px[0] = px[1] = px[2] = scale(in[0]);
            px[3] = bands == 2 ? scale(in[1]) : 255;
        } else {
            px[0] = scale(in[0]);
            px[1] = scale(in[1]);
            px[2] = scale(in[2]);
            px[3] = bands >= 4 ? scale(in[3]) : 255;
        }
    }
}

// A value's new byte depends on its old byte and on the residue of its index's hash alone: the
// rule is tabled once per call for each of the 1000 residues and 256 bytes, with the same
// single-precision operations in the same order as the rule states them, so a looked-up byte is
// exactly the computed one.
constexpr std::size_t kResidues = 1000;

class PreparedRule {
public:
    explicit PreparedRule(const Adjustments& a) : bytes_(kResidues * 256) {
        std::array<float, 256> adjusted{};
        const float brightness = std::max(static_cast<float>(a.brightness) / 100.0f + 1.0f, 0.0f);
        const float contrast = (static_cast<float>(a.contrast) + 100.0f) / 100.0f;
        const float exponent = a.gamma != 0 ? std::pow(3.0f, static_cast<float>(-a.gamma) / 100.0f) : 1.0f;
        for (std::size_t byte = 0; byte < adjusted.size(); ++byte) {
            float v = static_cast<float>(byte);
            if (a.brightness != 0) v = v * brightness;
            if (a.contrast != 0) v = (v + -127.0f) * contrast + 127.0f;
            if (a.gamma != 0) v = std::pow(std::min(255.0f, std::max(0.0f, v)) / 255.0f, exponent) * 255.0f;
            adjusted[byte] = v;
        }
        const float amplitude = a.gamma != 0 ? static_cast<float>(std::abs(a.gamma)) / 100.0f * 0.5f + 0.5f : 0.5f;
        for (std::size_t r = 0; r < kResidues; ++r) {
            const float dither = (static_cast<float>(r) / 500.0f + -1.0f) * amplitude;
            for (std::size_t byte = 0; byte < adjusted.size(); ++byte) {
                const float v = dither + adjusted[byte];
                bytes_[r * 256 + byte] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, v)));
            }
        }
    }

    // The new byte of a value of byte `byte` whose index's hash leaves `residue` mod 1000.
    std::uint8_t operator()(std::uint16_t residue, std::uint8_t byte) const {
        return bytes_[static_cast<std::size_t>(residue) * 256 + byte];
    }

private:
    std::vector<std::uint8_t> bytes_;
};

std::uint64_t siphash13_of(std::uint64_t value) {
    SipState s;
    s.block(value);
    s.block(std::uint64_t{8} << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The hash of four consecutive value indices at once, lane by lane the steps of `siphash13_of`.
using Lanes = std::uint64_t __attribute__((vector_size(32)));

struct SipLanes {
    Lanes v0, v1, v2, v3;
    // In place, so that no vector passes through a call's registers.
    [[gnu::always_inline]] static void rotl(Lanes& x, int b) { x = (x << b) | (x >> (64 - b)); }
    [[gnu::always_inline]] void round() {
        v0 += v1;
        rotl(v1, 13);
        v1 ^= v0;
        rotl(v0, 32);
        v2 += v3;
        rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        rotl(v1, 17);
        v1 ^= v2;
        rotl(v2, 32);
    }
    [[gnu::always_inline]] void block(const Lanes& m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Residues mod 1000 of the hashes of value indices [first, first + count).
[[gnu::always_inline]] inline void hash_residues(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    const SipState start;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint64_t k = first + i;
        SipLanes s{Lanes{} + start.v0, Lanes{} + start.v1, Lanes{} + start.v2, Lanes{} + start.v3};
        s.block(Lanes{k, k + 1, k + 2, k + 3});
        s.block(Lanes{} + (std::uint64_t{8} << 56));
        s.v2 ^= 0xff;
        s.round();
        s.round();
        s.round();
        const Lanes h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
        for (int lane = 0; lane < 4; ++lane) out[i + lane] = static_cast<std::uint16_t>(h[lane] % kResidues);
    }
    for (; i < count; ++i) out[i] = static_cast<std::uint16_t>(siphash13_of(first + i) % kResidues);
}

using ResidueHasher = void (*)(std::uint64_t, std::size_t, std::uint16_t*);

void hash_residues_plain(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    hash_residues(first, count, out);
}

#if defined(__x86_64__)
// The same code for processors with 256-bit integer vectors: twice the hashes a cycle.
[[gnu::target("avx2")]] void hash_residues_avx2(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    hash_residues(first, count, out);
}

ResidueHasher residue_hasher() {
    static const ResidueHasher chosen = __builtin_cpu_supports("avx2") ? hash_residues_avx2 : hash_residues_plain;
    return chosen;
}
#else
ResidueHasher residue_hasher() { return hash_residues_plain; }
#endif

// Pixels whose dither residues are computed together, on the stack of the thread at work.
constexpr std::size_t kDitherPixels = 1024;

// The rule on pixels [first, last), in place. A value's dither comes from its index in the whole
// picture (3 × pixel + channel), so any cut into tiles gives the same bytes.
void adjust_tile(const PreparedRule& rule, std::uint8_t* rgba, std::size_t first, std::size_t last) {
    const ResidueHasher hasher = residue_hasher();
    std::array<std::uint16_t, kDitherPixels * 3> residues;
    for (std::size_t start = first; start < last; start += kDitherPixels) {
        const std::size_t end = std::min(last, start + kDitherPixels);
        hasher(start * 3, (end - start) * 3, residues.data());
        const std::uint16_t* r = residues.data();
        for (std::size_t p = start; p < end; ++p) {
            std::uint8_t* px = rgba + p * 4;
            px[0] = rule(r[0], px[0]);
            px[1] = rule(r[1], px[1]);
            px[2] = rule(r[2], px[2]);
            r += 3;
        }
    }
}

}  // namespace

std::uint64_t siphash13_zero_key(std::uint64_t value) { return siphash13_of(value); }

namespace {

std::expected<RgbaImage, std::string> to_rgba8_unguarded(const Picture& picture) {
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
    // A decoded picture is in memory already and is read where it lies; anything else is rendered
    // into memory first.
    Owned held;
    held.image = vips_image_copy_memory(in);
    if (!held.image || vips_image_wio_input(held.image) != 0) return std::unexpected(vips_failure());
    const void* memory = VIPS_IMAGE_ADDR(held.image, 0, 0);
    const int bands = held.image->Bands;
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(held.image->Xsize);
    out.height = static_cast<std::uint32_t>(held.image->Ysize);
    out.had_alpha = bands == 2 || bands >= 4;
    const std::size_t pixels = static_cast<std::size_t>(out.width) * out.height;
    out.rgba.resize(pixels * 4);
    std::uint8_t* rgba = out.rgba.data();
    for_each_tile(pixels, kTilePixels, [&](std::size_t first, std::size_t last) {
        switch (format) {
            case VIPS_FORMAT_UCHAR:
                spread_to_rgba(static_cast<const std::uint8_t*>(memory), bands, rgba, first, last,
                               [](std::uint8_t v) { return v; });
                break;
            case VIPS_FORMAT_USHORT:
                spread_to_rgba(static_cast<const std::uint16_t*>(memory), bands, rgba, first, last, scale16);
                break;
            case VIPS_FORMAT_FLOAT:
                spread_to_rgba(static_cast<const float*>(memory), bands, rgba, first, last, scale_float);
                break;
            default:
                spread_to_rgba(static_cast<const double*>(memory), bands, rgba, first, last, scale_float);
                break;
        }
    });
    return out;
}

}  // namespace

// Each use of the image library runs as its own (see `with_own_image_errors`).
std::expected<RgbaImage, std::string> to_rgba8(const Picture& picture) {
    return with_own_image_errors([&] { return to_rgba8_unguarded(picture); });
}

void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments) {
    const PreparedRule rule(adjustments);
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    std::uint8_t* rgba = image.rgba.data();
    for_each_tile(pixels, kTilePixels,
                  [&](std::size_t first, std::size_t last) { adjust_tile(rule, rgba, first, last); });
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

namespace {

std::expected<Picture, std::string> to_picture_unguarded(const RgbaImage& image) {
    if (auto ready = ensure_image_library(); !ready) return std::unexpected(ready.error());
    Owned copy;
    copy.image = vips_image_new_from_memory_copy(image.rgba.data(), image.rgba.size(), static_cast<int>(image.width),
                                                 static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR);
    if (!copy.image) return std::unexpected(vips_failure());
    auto picture = rgb_or_rgba(copy.image, image.had_alpha);
    if (!picture) return std::unexpected(picture.error());
    return Picture(picture->take());
}

std::expected<void, std::string> save_unguarded(const RgbaImage& image, const std::filesystem::path& path,
                                                ImageFormat format) {
    if (auto ready = ensure_image_library(); !ready) return std::unexpected(ready.error());
    // The encoder reads the buffer where it lies: no copy of the pixels is made for it.
    Owned borrowed;
    borrowed.image = vips_image_new_from_memory(image.rgba.data(), image.rgba.size(), static_cast<int>(image.width),
                                                static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR);
    if (!borrowed.image) return std::unexpected(vips_failure());
    auto picture = rgb_or_rgba(borrowed.image, image.had_alpha);
    if (!picture) return std::unexpected(picture.error());
    VipsImage* in = picture->image;
    void* buffer = nullptr;
    size_t length = 0;
    int rc = -1;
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

}  // namespace

std::expected<Picture, std::string> to_picture(const RgbaImage& image) {
    return with_own_image_errors([&] { return to_picture_unguarded(image); });
}

std::expected<void, std::string> save_image_in_format(const RgbaImage& image, const std::filesystem::path& path,
                                                      ImageFormat format) {
    return with_own_image_errors([&] { return save_unguarded(image, path, format); });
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
