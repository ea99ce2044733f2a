// The adjustment pixel rule on known vectors, the channel layouts it answers, and the formats an
// adjusted image is written in, read back by the real decoder.

#include <gtest/gtest.h>

#include "services/editing/pixels.hpp"
#include "services/media/image_decoding.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::editing {
namespace {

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
    const Case cases[] = {
        {{100, 100, 100}, {10, 0, 0}, {109, 109, 110}}, {{200, 50, 0}, {0, 50, 0}, {236, 11, 0}},
        {{10, 20, 30}, {0, -100, 0}, {126, 126, 127}},  {{10, 200, 255}, {-200, 0, 0}, {0, 0, 0}},
        {{10, 200, 255}, {-100, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto image = one_pixel(c.in[0], c.in[1], c.in[2], 77, true);
        apply_adjustment_pixels(image, c.adjustments);
        EXPECT_EQ((std::array<std::uint8_t, 3>{image.rgba[0], image.rgba[1], image.rgba[2]}), c.out)
            << c.adjustments.brightness << "/" << c.adjustments.contrast;
        EXPECT_EQ(image.rgba[3], 77) << "alpha stays";
    }
}

TEST(AdjustmentPixels, GammaBrightensOrDarkensMidTones) {
    auto brighter = one_pixel(128, 128, 128), darker = one_pixel(128, 128, 128);
    apply_adjustment_pixels(brighter, {0, 0, 50});
    apply_adjustment_pixels(darker, {0, 0, -50});
    EXPECT_GT(brighter.rgba[0], 160);
    EXPECT_LT(darker.rgba[0], 100);
}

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
    RgbaImage source{8, 4, false, {}};
    for (int i = 0; i < 32; ++i)
        source.rgba.insert(source.rgba.end(), {std::uint8_t(i * 8), 100, 200, std::uint8_t(255 - i)});
    for (const auto& c : cases) {
        auto image = source;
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
        if (!c.exact) continue;
        for (std::size_t p = 0; p < 32; ++p)
            for (int ch = 0; ch < (c.alpha ? 4 : 3); ++ch)
                ASSERT_EQ(back->rgba[p * 4 + ch], image.rgba[p * 4 + ch]) << c.name << " pixel " << p;
    }
}

}  // namespace
}  // namespace mirrowdale::services::editing
