#include "services/editing/pixels.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <vips/vips.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "services/media/thumbnails.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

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

// The picture of 3 or 4 bands as sRGB: itself with a reference of its own, or the first three
// bands of four when the source had no alpha.
std::expected<Owned, std::string> rgb_or_rgba(VipsImage* pixels, bool had_alpha) {
    pixels->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* out = nullptr;
    if (had_alpha || pixels->Bands == 3) {
        g_object_ref(pixels);
        out = pixels;
    } else if (vips_extract_band(pixels, &out, 0, "n", 3, nullptr) != 0) {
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

// Pixel work is cut into tiles and spread over the tile pool (util/runtime.hpp). The calling
// thread works through tiles as well and waits only for tiles another thread has already begun,
// so a call never waits for a pool thread to become free: when every pool thread is busy with
// other pictures, the caller does all of its tiles itself.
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
    if (auto* pool = util::tile_pool(); pool && run->tiles > 1) {
        const std::size_t helpers = std::min(run->tiles - 1, util::tile_threads() - 1);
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

// Pixels [first, last) of band-interleaved samples as RGBA (`Out` 4) or RGB (`Out` 3): grey spread
// to R, G and B, a missing alpha made 255, bands past the fourth ignored.
template <std::size_t Out, class Sample, class Scale>
void spread_to(const Sample* source, int bands, std::uint8_t* pixels, std::size_t first, std::size_t last,
               Scale scale) {
    const auto step = static_cast<std::size_t>(bands);
    for (std::size_t p = first; p < last; ++p) {
        const Sample* in = source + p * step;
        std::uint8_t* px = pixels + p * Out;
        if (bands <= 2) {
            px[0] = px[1] = px[2] = scale(in[0]);
            if constexpr (Out == 4) px[3] = bands == 2 ? scale(in[1]) : 255;
        } else {
            px[0] = scale(in[0]);
            px[1] = scale(in[1]);
            px[2] = scale(in[2]);
            if constexpr (Out == 4) px[3] = bands >= 4 ? scale(in[3]) : 255;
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

// Vectors of four and of eight 64-bit lanes. Each way of hashing below is the same code over one
// of them, compiled for its instruction set.
using Lanes4 = std::uint64_t __attribute__((vector_size(32)));
using Lanes8 = std::uint64_t __attribute__((vector_size(64)));

template <class Lanes>
constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(std::uint64_t);

// The hash of consecutive value indices, a lane each, lane by lane the steps of `siphash13_of`.
template <class Lanes>
struct SipLanes {
    Lanes v0, v1, v2, v3;
    // In place, so that no vector passes through a call's registers. With AVX-512 the compiler
    // makes each rotate one instruction.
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
    // The hashes of `keys`, into `hashes`.
    [[gnu::always_inline]] static void hash(const Lanes& keys, Lanes& hashes) {
        const SipState start;
        SipLanes s{Lanes{} + start.v0, Lanes{} + start.v1, Lanes{} + start.v2, Lanes{} + start.v3};
        s.block(keys);
        s.block(Lanes{} + (std::uint64_t{8} << 56));
        s.v2 ^= 0xff;
        s.round();
        s.round();
        s.round();
        hashes = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    }
    // The value indices first, first + 1, …, a lane each.
    [[gnu::always_inline]] static void indices(std::uint64_t first, Lanes& keys) {
        for (std::size_t lane = 0; lane < kWidth<Lanes>; ++lane) keys[lane] = first + lane;
    }
};

// Each hasher writes the residues mod 1000 of the hashes of value indices [first, first + count):
// whole vectors of them, then what is left one at a time (`hash_residues_from`).
using ResidueHasher = void (*)(std::uint64_t, std::size_t, std::uint16_t*);

void hash_residues_from(std::uint64_t first, std::size_t done, std::size_t count, std::uint16_t* out) {
    for (; done < count; ++done) out[done] = static_cast<std::uint16_t>(siphash13_of(first + done) % kResidues);
}

void hash_residues_portable(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    Lanes4 keys, hashes;
    SipLanes<Lanes4>::indices(first, keys);
    std::size_t i = 0;
    for (; i + kWidth<Lanes4> <= count; i += kWidth<Lanes4>, keys += kWidth<Lanes4>) {
        SipLanes<Lanes4>::hash(keys, hashes);
        for (std::size_t lane = 0; lane < kWidth<Lanes4>; ++lane)
            out[i + lane] = static_cast<std::uint16_t>(hashes[lane] % kResidues);
    }
    hash_residues_from(first, i, count, out);
}

#if defined(__x86_64__)
// A 64-bit lane's residue mod 1000 without a division: as 2^32 leaves 296 and 2^20 leaves 576, the
// high part folded onto the low part twice keeps the residue and brings the lane below 2^31,
// whose quotient by 1000 is exactly (y × 0x10624DD3) >> 38. Every product is of 32-bit halves,
// which both instruction sets multiply in one instruction.
[[gnu::target("avx2")]] inline __m256i residues_avx2(__m256i h) {
    __m256i y = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h, 32), _mm256_set1_epi64x(296)),
                                 _mm256_and_si256(h, _mm256_set1_epi64x(0xffffffff)));  // < 2^41
    y = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 20), _mm256_set1_epi64x(576)),
                         _mm256_and_si256(y, _mm256_set1_epi64x(0xfffff)));  // < 2^31
    const __m256i quotient = _mm256_srli_epi64(_mm256_mul_epu32(y, _mm256_set1_epi64x(0x10624DD3)), 38);
    return _mm256_sub_epi64(y, _mm256_mul_epu32(quotient, _mm256_set1_epi64x(1000)));
}

[[gnu::target("avx512f")]] inline __m512i residues_avx512(__m512i h) {
    __m512i y = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(h, 32), _mm512_set1_epi64(296)),
                                 _mm512_and_si512(h, _mm512_set1_epi64(0xffffffff)));
    y = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(y, 20), _mm512_set1_epi64(576)),
                         _mm512_and_si512(y, _mm512_set1_epi64(0xfffff)));
    const __m512i quotient = _mm512_srli_epi64(_mm512_mul_epu32(y, _mm512_set1_epi64(0x10624DD3)), 38);
    return _mm512_sub_epi64(y, _mm512_mul_epu32(quotient, _mm512_set1_epi64(1000)));
}

// Four hashes at once in 256-bit registers, their residues too.
[[gnu::target("avx2")]] void hash_residues_avx2(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    Lanes4 keys, hashes;
    SipLanes<Lanes4>::indices(first, keys);
    alignas(32) std::uint64_t residues[kWidth<Lanes4>];
    std::size_t i = 0;
    for (; i + kWidth<Lanes4> <= count; i += kWidth<Lanes4>, keys += kWidth<Lanes4>) {
        SipLanes<Lanes4>::hash(keys, hashes);
        _mm256_store_si256(reinterpret_cast<__m256i*>(residues), residues_avx2(__m256i(hashes)));
        for (std::size_t lane = 0; lane < kWidth<Lanes4>; ++lane)
            out[i + lane] = static_cast<std::uint16_t>(residues[lane]);
    }
    hash_residues_from(first, i, count, out);
}

// Eight at once in 512-bit registers, the residues narrowed to 16 bits in one instruction. (g++ 12
// takes the undefined first operand inside the unmasked intrinsics for an uninitialised read.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f")]] void hash_residues_avx512(std::uint64_t first, std::size_t count, std::uint16_t* out) {
    Lanes8 keys, hashes;
    SipLanes<Lanes8>::indices(first, keys);
    std::size_t i = 0;
    for (; i + kWidth<Lanes8> <= count; i += kWidth<Lanes8>, keys += kWidth<Lanes8>) {
        SipLanes<Lanes8>::hash(keys, hashes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi64_epi16(residues_avx512(__m512i(hashes))));
    }
    hash_residues_from(first, i, count, out);
}
#pragma GCC diagnostic pop
#endif

std::vector<DitherHashing> supported_hashing() {
    std::vector<DitherHashing> ways{DitherHashing::Portable};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) ways.push_back(DitherHashing::Avx2);
    if (__builtin_cpu_supports("avx512f")) ways.push_back(DitherHashing::Avx512);
#endif
    return ways;
}

ResidueHasher residue_hasher(DitherHashing hashing) {
    switch (hashing) {
#if defined(__x86_64__)
        case DitherHashing::Avx2:
            return hash_residues_avx2;
        case DitherHashing::Avx512:
            return hash_residues_avx512;
#endif
        default:
            return hash_residues_portable;
    }
}

DitherHashing widest_hashing() {
    static const DitherHashing widest = supported_hashing().back();
    return widest;
}

// Pixels whose dither residues are computed together, on the stack of the thread at work.
constexpr std::size_t kDitherPixels = 1024;

// The rule on pixels [first, last) of `Bands` samples each, in place. A value's dither comes from
// its index in the whole picture (3 × pixel + channel), so any cut into tiles gives the same bytes.
template <std::size_t Bands>
void adjust_tile(const PreparedRule& rule, ResidueHasher hasher, std::uint8_t* pixels, std::size_t first,
                 std::size_t last) {
    std::array<std::uint16_t, kDitherPixels * 3> residues;
    for (std::size_t start = first; start < last; start += kDitherPixels) {
        const std::size_t end = std::min(last, start + kDitherPixels);
        hasher(start * 3, (end - start) * 3, residues.data());
        const std::uint16_t* r = residues.data();
        for (std::size_t p = start; p < end; ++p) {
            std::uint8_t* px = pixels + p * Bands;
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

// Colour spaces that come to sRGB before their samples are read; grey and RGB are read as they are.
bool converted_to_srgb(const VipsImage* in) {
    return in->Type == VIPS_INTERPRETATION_CMYK || in->Type == VIPS_INTERPRETATION_LAB ||
           in->Type == VIPS_INTERPRETATION_LABS || in->Type == VIPS_INTERPRETATION_XYZ;
}

// Whether the picture's samples are already the packed layout's: 8-bit R, G, B (and A).
bool packed_as_it_is(const VipsImage* in) {
    return in->BandFmt == VIPS_FORMAT_UCHAR && (in->Bands == 3 || in->Bands == 4) && !converted_to_srgb(in);
}

// The picture's pixels in `buffer`, converted, scaled and spread to four bands, or to three when
// the source has no alpha and `four_bands` is false.
std::expected<RgbaImage, std::string> spread_unguarded(const Picture& picture, PixelBytes& buffer, bool four_bands) {
    VipsImage* in = picture.get();
    Owned converted;
    if (converted_to_srgb(in)) {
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
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(held.image->Xsize);
    image.height = static_cast<std::uint32_t>(held.image->Ysize);
    image.had_alpha = bands == 2 || bands >= 4;
    image.bands = four_bands || image.had_alpha ? 4 : 3;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    buffer.resize(pixels * image.bands);
    std::uint8_t* to = buffer.data();
    auto spread = [&]<std::size_t Out>(std::size_t first, std::size_t last) {
        switch (format) {
            case VIPS_FORMAT_UCHAR:
                spread_to<Out>(static_cast<const std::uint8_t*>(memory), bands, to, first, last,
                               [](std::uint8_t v) { return v; });
                break;
            case VIPS_FORMAT_USHORT:
                spread_to<Out>(static_cast<const std::uint16_t*>(memory), bands, to, first, last, scale16);
                break;
            case VIPS_FORMAT_FLOAT:
                spread_to<Out>(static_cast<const float*>(memory), bands, to, first, last, scale_float);
                break;
            default:
                spread_to<Out>(static_cast<const double*>(memory), bands, to, first, last, scale_float);
                break;
        }
    };
    for_each_tile(pixels, kTilePixels, [&](std::size_t first, std::size_t last) {
        if (image.bands == 4)
            spread.operator()<4>(first, last);
        else
            spread.operator()<3>(first, last);
    });
    image.rgba = std::move(buffer);
    return image;
}

std::expected<RgbaImage, std::string> packed_unguarded(const Picture& picture, PixelBytes& buffer) {
    if (!picture) return std::unexpected("no picture");
    VipsImage* in = picture.get();
    if (!packed_as_it_is(in)) return spread_unguarded(picture, buffer, false);
    // The decoder (or the picture in memory) writes straight into the buffer.
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(in->Xsize);
    image.height = static_cast<std::uint32_t>(in->Ysize);
    image.had_alpha = in->Bands == 4;
    image.bands = static_cast<std::uint32_t>(in->Bands);
    buffer.resize(static_cast<std::size_t>(image.width) * image.height * image.bands);
    Owned target;
    target.image =
        vips_image_new_from_memory(buffer.data(), buffer.size(), in->Xsize, in->Ysize, in->Bands, VIPS_FORMAT_UCHAR);
    if (!target.image || vips_image_write(in, target.image) != 0) return std::unexpected(vips_failure());
    image.rgba = std::move(buffer);
    return image;
}

}  // namespace

// Each use of the image library runs as its own (see `with_own_image_errors`).
std::expected<RgbaImage, std::string> to_rgba8(const Picture& picture) {
    return with_own_image_errors([&]() -> std::expected<RgbaImage, std::string> {
        if (!picture) return std::unexpected("no picture");
        PixelBytes buffer;
        return spread_unguarded(picture, buffer, true);
    });
}

std::expected<RgbaImage, std::string> to_packed8(const Picture& picture, PixelBytes buffer) {
    return with_own_image_errors([&] { return packed_unguarded(picture, buffer); });
}

std::expected<RgbaImage, std::string> decode_packed8(const std::filesystem::path& path, PixelBytes buffer) {
    // Opened and read in one run: a picture read top to bottom cannot be read a second time.
    return with_own_image_errors([&]() -> std::expected<RgbaImage, std::string> {
        TRY(picture, open_image_file(path, {.sequential = true}));
        return packed_unguarded(picture, buffer);
    });
}

namespace {

// The one kept buffer and the timer that lets it go. Made on first use and never destroyed, as
// the pool whose thread runs the timer.
struct KeptBuffer {
    std::mutex mutex;
    PixelBytes buffer;
    std::uint64_t uses = 0;
    std::optional<boost::asio::steady_timer> timer;
};

KeptBuffer& kept_buffer() {
    static auto* kept = new KeptBuffer();
    return *kept;
}

// The thread the kept buffer's timer runs on: the pool's, or one of its own on a machine of one
// processor, where the pool has none.
boost::asio::thread_pool& kept_buffer_clock() {
    static auto* clock = util::tile_pool() ? util::tile_pool() : new boost::asio::thread_pool(1);
    return *clock;
}

}  // namespace

PixelBytes reused_picture_buffer() {
    auto& kept = kept_buffer();
    std::lock_guard lock(kept.mutex);
    ++kept.uses;
    return std::exchange(kept.buffer, {});
}

void keep_picture_buffer(PixelBytes buffer) {
    if (buffer.capacity() == 0) return;
    auto& kept = kept_buffer();
    PixelBytes dropped;  // freed after the lock is let go
    std::lock_guard lock(kept.mutex);
    // Of two buffers given back, the larger stays: it serves either picture's size.
    if (kept.buffer.capacity() >= buffer.capacity()) {
        dropped = std::move(buffer);
    } else {
        dropped = std::exchange(kept.buffer, std::move(buffer));
    }
    const std::uint64_t use = ++kept.uses;
    if (!kept.timer) kept.timer.emplace(kept_buffer_clock().get_executor());
    kept.timer->expires_after(std::chrono::seconds(kKeptBufferSeconds));
    kept.timer->async_wait([use](const boost::system::error_code& error) {
        if (error) return;
        auto& kept = kept_buffer();
        PixelBytes idle;
        std::lock_guard lock(kept.mutex);
        if (kept.uses == use) idle = std::exchange(kept.buffer, {});
    });
}

std::vector<DitherHashing> supported_dither_hashing() { return supported_hashing(); }

void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments) {
    apply_adjustment_pixels(image, adjustments, widest_hashing());
}

void apply_adjustment_pixels(RgbaImage& image, const Adjustments& adjustments, DitherHashing hashing) {
    const PreparedRule rule(adjustments);
    const ResidueHasher hasher = residue_hasher(hashing);
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    std::uint8_t* samples = image.rgba.data();
    for_each_tile(pixels, kTilePixels, [&](std::size_t first, std::size_t last) {
        if (image.bands == 3)
            adjust_tile<3>(rule, hasher, samples, first, last);
        else
            adjust_tile<4>(rule, hasher, samples, first, last);
    });
}

void run_side_by_side(std::span<const std::function<void()>> jobs) {
    for_each_tile(jobs.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t job = first; job < last; ++job) jobs[job]();
    });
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

// The image as the library's picture, over a copy of its pixels or over its own buffer, which
// must then outlive the picture.
std::expected<Picture, std::string> picture_unguarded(const RgbaImage& image, bool copy) {
    TRY_OK(ensure_image_library());
    const auto width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    const auto bands = static_cast<int>(image.bands);
    Owned pixels;
    pixels.image = copy ? vips_image_new_from_memory_copy(image.rgba.data(), image.rgba.size(), width, height, bands,
                                                          VIPS_FORMAT_UCHAR)
                        : vips_image_new_from_memory(image.rgba.data(), image.rgba.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR);
    if (!pixels.image) return std::unexpected(vips_failure());
    TRY(picture, rgb_or_rgba(pixels.image, image.had_alpha));
    return Picture(picture.take());
}

std::expected<void, std::string> save_unguarded(const RgbaImage& image, const std::filesystem::path& path,
                                                ImageFormat format) {
    // The encoder reads the buffer where it lies: no copy of the pixels is made for it.
    TRY(picture, picture_unguarded(image, false));
    VipsImage* in = picture.get();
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
    return with_own_image_errors([&] { return picture_unguarded(image, true); });
}

bool save_thumbnail_of(const RgbaImage& image, const std::filesystem::path& destination, std::uint32_t size) {
    // The resampler reads the buffer where it lies, as the encoder does. The picture is marked as
    // one read top to bottom, as a decoded file is: the image library's vertical shrink then takes
    // its strip-wise path, which gives the same pixels three times as fast on a photograph.
    auto picture = with_own_image_errors([&]() -> std::expected<Picture, std::string> {
        auto borrowed = picture_unguarded(image, false);
        if (borrowed) vips_image_set_int(borrowed->get(), VIPS_META_SEQUENTIAL, 1);
        return borrowed;
    });
    return picture && save_thumbnail(*picture, destination, size);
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

std::expected<std::filesystem::path, std::string> publish_journal_record(const std::filesystem::path& folder,
                                                                         const std::string& text,
                                                                         const std::filesystem::path& replacing,
                                                                         std::string_view what) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    auto stamp = unique_stamp();
    auto record = replacing.empty() ? folder / (stamp + ".json") : replacing;
    auto temp = folder / ("." + stamp + ".tmp");
    auto drop_temp = [&] { (void)::unlink(temp.c_str()); };
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good()) {
            drop_temp();
            return std::unexpected(fmt::format("could not write the {} record", what));
        }
    }
    if (auto synced = sync_file_path(temp); !synced) {
        drop_temp();
        return std::unexpected(synced.error());
    }
    std::filesystem::rename(temp, record, ec);
    if (ec) {
        drop_temp();
        return std::unexpected(ec.message());
    }
    sync_folder(folder);
    return record;
}

}  // namespace mirrowdale::services::editing
