// The adjustment pixel rule on known vectors and against a plain transcription of it on pictures
// of odd sizes, in both layouts and with every way of hashing this processor runs; the channel
// layouts it answers; the formats an adjusted image is written in, read back by the real decoder;
// the thumbnail made from its pixels; and the buffer kept between pictures.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "services/editing/pixels.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/thumbnails.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::editing {
namespace {

// Checks the production pixel code against small independent versions of the same rules:
// reference_rule for adjustments, per-sample scaling for layouts and reference_encoding for
// written files. Pictures come from noise, which repeats for a given seed, so a failure can be
// reproduced. packed_rgb drops the fourth band of such a picture, which lets one expected result
// serve both the three-band and the four-band form. Comparisons are byte for byte wherever the
// format or rule allows it; the rest check signs, sizes, errors or buffer reuse.
RgbaImage one_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255, bool alpha = false) {
    return RgbaImage{1, 1, alpha, {r, g, b, a}};
}

TEST(AdjustmentPixels, DitherIsTheKeyedHashOfTheValueIndex) {
    EXPECT_EQ(siphash13_zero_key(0) % 1000, 413u);
    EXPECT_EQ(siphash13_zero_key(1) % 1000, 257u);
    EXPECT_EQ(siphash13_zero_key(2) % 1000, 982u);
}

TEST(AdjustmentPixels, KnownVectorsOfTheFirstPixel) {
    struct Case {
        std::array<std::uint8_t, 3> in;
        Adjustments adjustments;
        std::array<std::uint8_t, 3> out;
    };
    // Brightness 10 turns 100 into 110, and the offsets make 109.91, 109.76 and 110.48, cut to
    // 109, 109 and 110. Contrast 50 scales the distance from 127 by 1.5: 200 gives 236.5, 50 gives
    // 11.5 and 0 gives −63.5, which clamps to 0. Contrast −100 leaves 127 everywhere, so only the
    // offsets differ. Brightness −200 gives the same black as −100, because its factor stops at 0.
    const Case cases[] = {
        {{100, 100, 100}, {10, 0, 0}, {109, 109, 110}}, {{200, 50, 0}, {0, 50, 0}, {236, 11, 0}},
        {{10, 20, 30}, {0, -100, 0}, {126, 126, 127}},  {{10, 200, 255}, {-200, 0, 0}, {0, 0, 0}},
        {{10, 200, 255}, {-100, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        // An alpha of 77 is neither 0 nor 255, so a change to it by scaling, dithering or
        // overwriting would show.
        auto image = one_pixel(c.in[0], c.in[1], c.in[2], 77, true);
        apply_adjustment_pixels(image, c.adjustments);
        EXPECT_EQ((std::array<std::uint8_t, 3>{image.rgba[0], image.rgba[1], image.rgba[2]}), c.out)
            << c.adjustments.brightness << "/" << c.adjustments.contrast;
        EXPECT_EQ(image.rgba[3], 77) << "alpha stays";
    }
}

// The rule as it reads, one whole-picture pass after another over one float per value, the hash
// computed one value at a time. The tiled rule must give exactly its bytes.
void reference_rule(RgbaImage& image, const Adjustments& a) {
    // Widened before the multiplication, so the product is not computed in 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    const std::size_t bands = image.bands;
    // Three floats per pixel whatever the band count: alpha is never read, and the index into this
    // vector is also the index that is hashed.
    std::vector<float> values(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) values[p * 3 + c] = static_cast<float>(image.rgba[p * bands + c]);
    if (a.brightness != 0) {
        // Below −100 the factor would turn negative and invert the picture, so it stops at 0; −200
        // gives −1, raised to 0.
        const float factor = std::max(static_cast<float>(a.brightness) / 100.0f + 1.0f, 0.0f);
        for (auto& v : values) v = v * factor;
    }
    if (a.contrast != 0) {
        const float factor = (static_cast<float>(a.contrast) + 100.0f) / 100.0f;
        // 127 is the fixed point. Results are not clamped here, so values below 0 or above 255 go
        // on to the next step; clamping early would change the bytes when dither is added near the
        // ends.
        for (auto& v : values) v = (v + -127.0f) * factor + 127.0f;
    }
    if (a.gamma != 0) {
        // Gamma 100 gives an exponent of 1/3, which brightens, and −100 gives 3, which darkens.
        // Zero would give 1 and is skipped.
        const float exponent = std::pow(3.0f, static_cast<float>(-a.gamma) / 100.0f);
        // The clamp comes first because a negative base with a fractional exponent gives NaN.
        for (auto& v : values) v = std::pow(std::min(255.0f, std::max(0.0f, v)) / 255.0f, exponent) * 255.0f;
    }
    // The amplitude grows from 0.5 without gamma to 1.0 at gamma 100 or −100; at 50 it is 0.75.
    const float amplitude = a.gamma != 0 ? static_cast<float>(std::abs(a.gamma)) / 100.0f * 0.5f + 0.5f : 0.5f;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // k counts colour values only, so pixel p uses 3p, 3p + 1 and 3p + 2 in both layouts, and
        // an RGB picture gets the same dither as its RGBA form.
        const auto r = static_cast<float>(siphash13_zero_key(k) % 1000);
        // This step runs even when all adjustments are 0, so neutral settings are not an identity:
        // 100 with remainder 413 becomes 99.91 and is stored as 99.
        values[k] = (r / 500.0f + -1.0f) * amplitude + values[k];
    }
    // The conversion cuts the fraction off instead of rounding. The clamp has to come before it,
    // since converting an out-of-range float to a byte is undefined.
    for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c)
            image.rgba[p * bands + c] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, values[p * 3 + c])));
}

// Bytes of a fixed pseudo-random sequence (xorshift), every value from 0 to 255 among them.
PixelBytes noise(std::size_t count, std::uint64_t seed) {
    PixelBytes out(count);
    // The added 1 keeps seed 0 from giving a zero state, which the shifts below could never leave.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& byte : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Takes bits 32 to 39 of the state.
        byte = static_cast<std::uint8_t>(x >> 32);
    }
    return out;
}

// The R, G and B samples of a four-band picture in three bands.
RgbaImage packed_rgb(const RgbaImage& four) {
    // The source must have four bands, as the loop steps by four samples. Alpha is dropped, so the
    // result is marked as having none.
    RgbaImage three{four.width, four.height, false, {}, 3};
    for (std::size_t i = 0; i < four.rgba.size(); i += 4)
        three.rgba.insert(three.rgba.end(), four.rgba.begin() + i, four.rgba.begin() + i + 3);
    return three;
}

// Sizes of one pixel, of a picture smaller than a tile, and of several tiles with a short last one.
struct Size {
    std::uint32_t width, height;
};
// The pixel counts are 1, 21 and 131,841, all odd, so work done in even-sized groups always has a
// remainder to handle.
constexpr Size kOddSizes[] = {{1, 1}, {7, 3}, {513, 257}};

// Every way of hashing the dither this processor runs (the portable one everywhere; AVX2 and
// AVX-512 where it has them), on RGBA and on RGB pictures.
TEST(AdjustmentPixels, TiledRuleGivesTheBytesOfTheWholePictureRule) {
    // Neutral settings, adjustments on their own, and mixtures that reach the extremes: brightness
    // 200 triples the values, and contrast −100 then flattens them to 127 before gamma sees them.
    const Adjustments settings[] = {{0, 0, 0},    {10, 0, 0},       {0, 50, 0},     {0, 0, 50},
                                    {0, 0, -100}, {-37, -100, 100}, {123, -45, 67}, {200, -100, -100}};
    const auto ways = supported_dither_hashing();
    // The portable way must be in the list, and first, so the loop below has at least one to run
    // on any processor.
    ASSERT_EQ(ways.front(), DitherHashing::Portable);
    std::uint64_t seed = 0;
    for (auto size : kOddSizes)
        for (std::uint32_t bands : {4u, 3u}) {
            const auto pixels = static_cast<std::size_t>(size.width) * size.height;
            // The seed rises with each picture, so no size or layout repeats the data of another.
            const RgbaImage source{size.width, size.height, bands == 4, noise(pixels * bands, ++seed), bands};
            for (const auto& a : settings) {
                // The rules work in place, so each run starts from its own copy of the source.
                auto expected = source;
                reference_rule(expected, a);
                for (auto hashing : ways) {
                    auto tiled = source;
                    apply_adjustment_pixels(tiled, a, hashing);
                    ASSERT_EQ(tiled.rgba, expected.rgba)
                        << size.width << "x" << size.height << " of " << bands << " bands with " << a.brightness << "/"
                        << a.contrast << "/" << a.gamma << ", hashing " << static_cast<int>(hashing);
                }
                // The call without a hashing argument has to match too, whichever way it picks.
                auto widest = source;
                apply_adjustment_pixels(widest, a);
                ASSERT_EQ(widest.rgba, expected.rgba) << "the default hashing";
            }
        }
}

// A picture of `bands` bands of samples of `format` whose values are `samples`.
template <class Sample>
Picture picture_of(const std::vector<Sample>& samples, Size size, int bands, VipsBandFormat format) {
    // libvips has to be initialised before an image is made.
    EXPECT_TRUE(ensure_image_library());
    // The length is in bytes, not samples. libvips copies the memory, so the vector may go once
    // this returns.
    return Picture(vips_image_new_from_memory_copy(samples.data(), samples.size() * sizeof(Sample),
                                                   static_cast<int>(size.width), static_cast<int>(size.height), bands,
                                                   format));
}

TEST(AdjustmentPixels, EveryLayoutComesToRgbaAsEachSampleScales) {
    const Size size{513, 257};
    const auto pixels = static_cast<std::size_t>(size.width) * size.height;
    for (int bands = 1; bands <= 4; ++bands) {
        // Two random bytes per sample: the first half of them serves as the 8-bit samples, and all
        // of them, in pairs, make the 16-bit ones.
        const auto bytes = noise(pixels * bands * 2, static_cast<std::uint64_t>(bands));
        std::vector<std::uint8_t> uchar(bytes.begin(), bytes.begin() + pixels * bands);
        std::vector<std::uint16_t> ushort(pixels * bands);
        std::vector<float> floats(pixels * bands);
        std::vector<double> doubles(pixels * bands);
        for (std::size_t i = 0; i < ushort.size(); ++i) {
            // The high byte comes first. Scaling to 8 bits divides by 257, which is 65,535 / 255,
            // after adding 128 to round: 128 gives 0, 129 gives 1 and 65,535 gives 255.
            ushort[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
            // The range runs from −0.05 to about 1.042, so the clamping at both ends is exercised.
            floats[i] = static_cast<float>(ushort[i]) / 60000.0f - 0.05f;  // a little outside 0..1 as well
            // Widening a float is exact, so one expected value serves both the float and the
            // double picture.
            doubles[i] = static_cast<double>(floats[i]);
        }
        // The scaled sample `i` of each layout.
        auto scale16 = [&](std::size_t i) { return static_cast<std::uint8_t>((ushort[i] + 128u) / 257u); };
        // Values at or below 0 give 0, those from 1 up give 255, and the rest round to the
        // nearest, halves upward: 0.5 is 127.5 and becomes 128.
        auto scale_real = [&](std::size_t i) {
            const double v = floats[i];
            return static_cast<std::uint8_t>(v > 0.0 ? (v >= 1.0 ? 255 : std::lround(v * 255.0)) : 0);
        };
        // The samplers refer to the vectors of the current band count, so a layout must not
        // outlive this pass of the loop.
        struct Layout {
            Picture picture;
            std::function<std::uint8_t(std::size_t)> sample;
        };
        const Layout layouts[] = {
            {picture_of(uchar, size, bands, VIPS_FORMAT_UCHAR), [&](std::size_t i) { return uchar[i]; }},
            {picture_of(ushort, size, bands, VIPS_FORMAT_USHORT), scale16},
            {picture_of(floats, size, bands, VIPS_FORMAT_FLOAT), scale_real},
            {picture_of(doubles, size, bands, VIPS_FORMAT_DOUBLE), scale_real}};
        for (const auto& layout : layouts) {
            auto rgba = to_rgba8(layout.picture);
            ASSERT_TRUE(rgba) << rgba.error();
            // Two bands are grey with alpha, four are RGB with alpha; one and three have none.
            EXPECT_EQ(rgba->had_alpha, bands == 2 || bands == 4);
            ASSERT_EQ(rgba->rgba.size(), pixels * 4);
            for (std::size_t p = 0; p < pixels; ++p) {
                const std::size_t base = p * bands;
                const std::uint8_t grey = layout.sample(base);
                // Grey is repeated into red, green and blue. The alpha comes from the source's
                // last band, or is 255 where the source has none.
                const std::array<std::uint8_t, 4> expected =
                    bands <= 2 ? std::array<std::uint8_t, 4>{grey, grey, grey,
                                                             bands == 2 ? layout.sample(base + 1) : std::uint8_t{255}}
                               : std::array<std::uint8_t, 4>{layout.sample(base), layout.sample(base + 1),
                                                             layout.sample(base + 2),
                                                             bands == 4 ? layout.sample(base + 3) : std::uint8_t{255}};
                ASSERT_EQ((std::array<std::uint8_t, 4>{rgba->rgba[p * 4], rgba->rgba[p * 4 + 1], rgba->rgba[p * 4 + 2],
                                                       rgba->rgba[p * 4 + 3]}),
                          expected)
                    << bands << " bands, format " << layout.picture.get()->BandFmt << ", pixel " << p;
            }
            // The packed layout holds the same samples, without the alpha a source lacked, in a
            // buffer given too small or too large.
            for (std::size_t given : {std::size_t{16}, pixels * 5}) {
                // 16 bytes are too few for the picture and pixels × 5 are more than any layout
                // needs, so the buffer has to grow in one case and shrink in the other to the
                // exact size checked below.
                auto packed = to_packed8(layout.picture, PixelBytes(given));
                ASSERT_TRUE(packed) << packed.error();
                // A grey source also comes out as three bands, or four with alpha; the packed form
                // has no one-band or two-band case.
                const std::uint32_t out = rgba->had_alpha ? 4 : 3;
                EXPECT_EQ(packed->bands, out);
                EXPECT_EQ(packed->had_alpha, rgba->had_alpha);
                ASSERT_EQ(packed->rgba.size(), pixels * out);
                for (std::size_t p = 0; p < pixels; ++p)
                    for (std::size_t c = 0; c < out; ++c)
                        ASSERT_EQ(packed->rgba[p * out + c], rgba->rgba[p * 4 + c])
                            << bands << " bands, format " << layout.picture.get()->BandFmt << ", pixel " << p;
            }
        }
    }
}

// The encoded bytes of a packed copy of the picture (RGB, or RGBA when it had alpha), as the writer
// of each format makes them.
std::string reference_encoding(const RgbaImage& image, ImageFormat format) {
    // The flag alone decides the band count: without it the fourth sample of each pixel is left
    // out, whatever it holds. The input must therefore have four bands.
    const int bands = image.had_alpha ? 4 : 3;
    std::vector<std::uint8_t> packed;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
        packed.insert(packed.end(), image.rgba.begin() + i, image.rgba.begin() + i + bands);
    Picture picture(vips_image_new_from_memory_copy(packed.data(), packed.size(), static_cast<int>(image.width),
                                                    static_cast<int>(image.height), bands, VIPS_FORMAT_UCHAR));
    // Raw memory says nothing about colour, so the colour space is named before a saver looks at
    // it.
    picture.get()->Type = VIPS_INTERPRETATION_sRGB;
    void* buffer = nullptr;
    size_t length = 0;
    // Stays at failure unless a case below sets it, so a format without a case fails the check
    // after the switch.
    int rc = -1;
    switch (format) {
        case ImageFormat::Jpeg:
            // Byte equality depends on these options as well as on the pixels: a different quality
            // or kept metadata in the writer would show up as a mismatch.
            rc = vips_jpegsave_buffer(picture.get(), &buffer, &length, "Q", 75, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Png:
            rc = vips_pngsave_buffer(picture.get(), &buffer, &length, "strip", TRUE, nullptr);
            break;
        case ImageFormat::WebP:
            rc = vips_webpsave_buffer(picture.get(), &buffer, &length, "lossless", TRUE, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Tiff:
            rc = vips_tiffsave_buffer(picture.get(), &buffer, &length, "strip", TRUE, nullptr);
            break;
        case ImageFormat::Bmp:
            // BMP goes through the ImageMagick saver, which has to be told the format by name.
            rc = vips_magicksave_buffer(picture.get(), &buffer, &length, "format", "BMP", "strip", TRUE, nullptr);
            break;
    }
    EXPECT_EQ(rc, 0) << take_image_error();
    std::string bytes(static_cast<const char*>(buffer), length);
    // The savers allocate the buffer with GLib, so it is released with g_free once the bytes have
    // been copied.
    g_free(buffer);
    return bytes;
}

// RGBA with and without the source's alpha, and RGB held in three bands.
TEST(AdjustmentPixels, WrittenFilesHoldTheBytesOfAPackedCopyOfThePicture) {
    testing::TempDir dir{"mirrowdale-encoding"};
    const ImageFormat formats[] = {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::WebP, ImageFormat::Tiff,
                                   ImageFormat::Bmp};
    // The pair without alpha in four bands is the telling one: the fourth samples are noise, and
    // none of it may reach the file.
    struct Layout {
        bool alpha;
        std::uint32_t bands;
    };
    for (auto size : {Size{7, 3}, Size{513, 257}})
        for (auto layout : {Layout{false, 4}, Layout{true, 4}, Layout{false, 3}})
            for (auto format : formats) {
                const RgbaImage four{size.width, size.height, layout.alpha,
                                     noise(static_cast<std::size_t>(size.width) * size.height * 4, size.width)};
                RgbaImage image = four;
                // Only the input changes to three bands. The expected bytes still come from the
                // four-band picture, so both forms must give the same file.
                if (layout.bands == 3) image = packed_rgb(four);
                // The name has no extension, so the format can come only from the argument. Each
                // round overwrites the same file.
                auto path = dir / "out";
                ASSERT_TRUE(save_image_in_format(image, path, format));
                EXPECT_EQ(testing::read_file(path), reference_encoding(four, format))
                    << size.width << "x" << size.height << (layout.alpha ? " RGBA" : " RGB") << " in " << layout.bands
                    << " bands, format " << static_cast<int>(format);
            }
}

// The thumbnail made from an adjusted picture's buffer is the library's thumbnail rule on it, byte
// for byte, in each layout, for a picture smaller than the thumbnail and for one larger.
TEST(AdjustmentPixels, ThumbnailOfThePixelsIsTheThumbnailOfThePicture) {
    testing::TempDir dir{"mirrowdale-thumbnail"};
    for (auto size : {Size{7, 3}, Size{1203, 611}})
        for (bool alpha : {false, true}) {
            const auto pixels = static_cast<std::size_t>(size.width) * size.height;
            // Seeded with the pixel count, so the pictures with and without alpha start from the
            // same samples.
            RgbaImage four{size.width, size.height, alpha, noise(pixels * 4, pixels)};
            // The loop runs only with alpha, where it makes each third pixel opaque and leaves the
            // others with random alpha.
            for (std::size_t p = 0; p < pixels && alpha; ++p)
                if (p % 3 == 0) four.rgba[p * 4 + 3] = 255;  // opaque, clear and partial alpha all present
            auto picture = to_picture(four);
            ASSERT_TRUE(picture) << picture.error();
            ASSERT_TRUE(services::save_thumbnail(*picture, dir / "expected.webp", kImportThumbnailSize));
            const auto expected = testing::read_file(dir / "expected.webp");
            // Guards the comparison below: two empty files would count as equal.
            ASSERT_FALSE(expected.empty());
            // The three-band form joins only without alpha, since packing would throw the alpha
            // away and the thumbnails would rightly differ.
            std::vector<RgbaImage> layouts{four};
            if (!alpha) layouts.push_back(packed_rgb(four));
            for (const auto& image : layouts) {
                ASSERT_TRUE(save_thumbnail_of(image, dir / "made.webp", kImportThumbnailSize));
                EXPECT_EQ(testing::read_file(dir / "made.webp"), expected)
                    << size.width << "x" << size.height << (alpha ? " RGBA" : " RGB") << " in " << image.bands
                    << " bands";
            }
        }
}

// For gamma 50 the exponent is 3^−0.5, about 0.577, which lifts 128 to about 171. For −50 it is
// about 1.732, which lowers it to about 77. The dither moves either by at most 0.75, so the bounds
// of 160 and 100 leave ample room.
TEST(AdjustmentPixels, GammaBrightensOrDarkensMidTones) {
    auto brighter = one_pixel(128, 128, 128), darker = one_pixel(128, 128, 128);
    apply_adjustment_pixels(brighter, {0, 0, 50});
    apply_adjustment_pixels(darker, {0, 0, -50});
    EXPECT_GT(brighter.rgba[0], 160);
    EXPECT_LT(darker.rgba[0], 100);
}

// The extension comes back in lower case and without its dot. A name that only begins with a dot
// has none, and a format that cannot be written, such as gif, gives no value.
TEST(AdjustmentPixels, ExtensionsPickTheWrittenFormat) {
    EXPECT_EQ(adjustable_extension("/a/B.JPG"), "jpg");
    EXPECT_EQ(adjustable_extension("/a/.hidden"), "");
    EXPECT_EQ(adjustable_extension("/a/noext"), "");
    EXPECT_EQ(format_for_extension("jpeg"), ImageFormat::Jpeg);
    EXPECT_EQ(format_for_extension("tif"), ImageFormat::Tiff);
    EXPECT_EQ(format_for_extension("gif"), std::nullopt);
}

TEST(AdjustmentPixels, EveryFormatIsWrittenAndReadBackInItsLayout) {
    testing::TempDir dir{"mirrowdale-formats"};
    // alpha is put on the picture before saving and expected again after decoding; exact marks the
    // formats whose samples must survive unchanged, which JPEG's lossy coding cannot promise.
    struct Case {
        const char* name;
        ImageFormat format;
        bool alpha;
        bool exact;
    };
    const Case cases[] = {{"out.png", ImageFormat::Png, true, true},
                          {"out.webp", ImageFormat::WebP, true, true},
                          {"out.tiff", ImageFormat::Tiff, false, true},
                          {"out.jpg", ImageFormat::Jpeg, false, false},
                          {"out.bmp", ImageFormat::Bmp, false, true}};
    // 8 × 4 makes the 32 pixels filled in below.
    RgbaImage source{8, 4, false, {}};
    for (int i = 0; i < 32; ++i)
        source.rgba.insert(source.rgba.end(), {std::uint8_t(i * 8), 100, 200, std::uint8_t(255 - i)});
    for (const auto& c : cases) {
        auto image = source;
        // The samples stay four per pixel in each case. Only this flag tells the writer whether
        // the fourth is alpha or to be ignored.
        image.had_alpha = c.alpha;
        auto path = dir.path() / c.name;
        ASSERT_TRUE(save_image_in_format(image, path, c.format)) << c.name;
        auto decoded = decode_image_file(path);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->has_alpha(), c.alpha) << c.name;
        auto back = to_rgba8(*decoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, 8u);
        EXPECT_EQ(back->height, 4u);
        // Decoded straight into a buffer, the file gives the same samples in its own layout.
        auto packed = decode_packed8(path, PixelBytes(3));
        ASSERT_TRUE(packed) << c.name << ": " << packed.error();
        // The packed decode follows the file, with four bands only where alpha was written,
        // whereas to_rgba8 gives four in each case. Hence the two different strides in the
        // comparison below.
        const std::uint32_t bands = c.alpha ? 4 : 3;
        EXPECT_EQ(packed->bands, bands) << c.name;
        ASSERT_EQ(packed->rgba.size(), 32u * bands) << c.name;
        for (std::size_t p = 0; p < 32; ++p)
            for (std::size_t ch = 0; ch < bands; ++ch)
                ASSERT_EQ(packed->rgba[p * bands + ch], back->rgba[p * 4 + ch]) << c.name << " pixel " << p;
        // JPEG stops here: its two decodes had to agree with each other, but not with the source.
        if (!c.exact) continue;
        // Without alpha only three samples are compared, because the fourth reads back as 255
        // while the source holds 255 − i there.
        for (std::size_t p = 0; p < 32; ++p)
            for (int ch = 0; ch < (c.alpha ? 4 : 3); ++ch)
                ASSERT_EQ(back->rgba[p * 4 + ch], image.rgba[p * 4 + ch]) << c.name << " pixel " << p;
    }
}

TEST(AdjustmentPixels, AFailedDecodeSaysWhyAndAGoodOneReusesTheKeptBuffer) {
    testing::TempDir dir{"mirrowdale-decode"};
    // These eight bytes are the PNG signature with nothing after it, so the file is recognised as
    // PNG but has no picture to decode.
    testing::write_file(dir / "cut.png", "\x89PNG\r\n\x1a\n");
    auto cut = decode_packed8(dir / "cut.png");
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().empty());

    // What one picture gives back, the next takes, memory and all; taken, it is no longer kept.
    RgbaImage source{64, 48, false, noise(64 * 48 * 4, 3)};
    // PNG is lossless, so the samples decoded below can be compared exactly with the source.
    ASSERT_TRUE(save_image_in_format(source, dir / "a.png", ImageFormat::Png));
    auto first = decode_packed8(dir / "a.png", reused_picture_buffer());
    ASSERT_TRUE(first) << first.error();
    // The address is noted before the buffer is moved away, to be recognised in the second decode.
    // Both decodes are of the same file, so the kept memory is large enough and need not be
    // reallocated.
    const auto* memory = first->rgba.data();
    keep_picture_buffer(std::move(first->rgba));
    auto second = decode_packed8(dir / "a.png", reused_picture_buffer());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->rgba.data(), memory);
    // Reused memory must not let old content through. The source is marked as having no alpha, so
    // three bands are expected.
    EXPECT_EQ(second->rgba, packed_rgb(source).rgba);
    // The second decode took the kept buffer and has not given it back, so asking again yields one
    // without memory.
    EXPECT_EQ(reused_picture_buffer().capacity(), 0u);
}

TEST(AdjustmentPixels, SideBySideJobsEachRunOnce) {
    for (std::size_t count : {1, 3, 17}) {
        // Atomic because jobs may run on several threads at once; the counters start at zero.
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::function<void()>> jobs;
        // The index is captured by value, as the loop variable is gone when the job runs; the
        // counters are captured by reference and outlive the call.
        for (std::size_t i = 0; i < count; ++i) jobs.push_back([&runs, i] { runs[i].fetch_add(1); });
        // The counters are read straight afterwards, so the call may return only when all jobs
        // have finished. A skipped job would leave 0, a repeated one 2 or more.
        run_side_by_side(jobs);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << count;
    }
}

}  // namespace
}  // namespace mirrowdale::services::editing
