// The quick header read answers exactly what the image decoder answers for the pictures it takes,
// and leaves everything else to the decoder.

#include "services/import/header_size.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <functional>
#include <string>

#include "services/media/image_decoding.hpp"
#include "services/media/media_files.hpp"
#include "services/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services {
namespace {

using SaveFn = std::function<int(VipsImage*, void**, std::size_t*)>;

// A picture of `bands` bands, `width` × `height`, encoded by `save`.
std::string encoded(int width, int height, int bands, const SaveFn& save, bool sixteen_bit = false) {
    // The library has to be started before the first vips call. The pixels are all black, since
    // only size, bands and sample type matter to a header.
    EXPECT_TRUE(ensure_image_library());
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
    VipsImage* image = black;
    if (sixteen_bit) {
        EXPECT_EQ(vips_cast_ushort(black, &image, nullptr), 0);
        // The cast image holds its own reference to its input, so ours can go. Without a cast,
        // image and black are one object, released once below.
        g_object_unref(black);
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(save(image, &buffer, &length), 0) << vips_error_buffer();
    g_object_unref(image);
    // The bytes are copied out before the buffer, which vips allocated with GLib, is freed.
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

int jpeg(VipsImage* in, void** buf, std::size_t* len) { return vips_jpegsave_buffer(in, buf, len, nullptr); }
int progressive_jpeg(VipsImage* in, void** buf, std::size_t* len) {
    return vips_jpegsave_buffer(in, buf, len, "interlace", TRUE, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
}
int png(VipsImage* in, void** buf, std::size_t* len) { return vips_pngsave_buffer(in, buf, len, nullptr); }
int interlaced_png(VipsImage* in, void** buf, std::size_t* len) {
    return vips_pngsave_buffer(in, buf, len, "interlace", TRUE, nullptr);
}
int palette_png(VipsImage* in, void** buf, std::size_t* len) {
    return vips_pngsave_buffer(in, buf, len, "palette", TRUE, nullptr);
}
int one_bit_png(VipsImage* in, void** buf, std::size_t* len) {
    return vips_pngsave_buffer(in, buf, len, "bitdepth", 1, nullptr);
}

struct Case {
    std::string name;  // the file name, whose extension picks the format
    std::string bytes;
    bool answered;  // whether the quick read answers for it
};

TEST(HeaderSize, AnswersWhatTheDecoderAnswersAndNothingForTheUnusual) {
    mirrowdale::testing::TempDir dir;
    const std::string rgb_jpeg = encoded(37, 21, 3, jpeg);
    const std::string rgb_png = encoded(37, 21, 3, png);

    // FF DA starts the scan. What is left still has the frame header with its dimensions, yet the
    // quick read must give no answer for it.
    std::string cut_before_scan = rgb_jpeg.substr(0, rgb_jpeg.find("\xFF\xDA"));
    std::string lossless = rgb_jpeg;
    // FF C0 marks a baseline frame and FF C3 a lossless one; changing the second byte leaves the
    // dimensions in place.
    lossless[lossless.find("\xFF\xC0") + 1] = '\xC3';
    std::string bad_check = rgb_png;
    // The signature takes 8 bytes, the length 4, the type 4 and the IHDR data 13, so byte 29 is
    // the first of that chunk's CRC.
    bad_check[29] = static_cast<char>(bad_check[29] ^ 0x01);
    // A comment segment longer than the bytes the content hash keeps.
    std::string late_frame = rgb_jpeg.substr(0, 2) + "\xFF\xFE\xFF\xFF" + std::string(0xFFFD, 'c') + rgb_jpeg.substr(2);

    // In late.jpg the comment's length, FFFF, counts its own two bytes, hence 0xFFFD bytes of
    // filler. With 2 bytes of start mark, 2 of comment mark and 2 of length, the frame header
    // begins no earlier than byte 65539, past the 65536 passed in. The two misnamed files hold
    // valid pictures whose content does not fit the extension.
    const std::vector<Case> cases = {
        {"rgb.jpg", rgb_jpeg, true},
        {"progressive.JPEG", encoded(640, 3, 3, progressive_jpeg), true},
        {"grey.jpg", encoded(5, 300, 1, jpeg), true},
        {"rgb.png", rgb_png, true},
        {"rgba16.png", encoded(19, 7, 4, png, true), true},
        {"interlaced.png", encoded(33, 65, 3, interlaced_png), true},
        {"palette.png", encoded(12, 12, 3, palette_png), true},
        {"onebit.png", encoded(9, 2, 1, one_bit_png), true},
        {"cut.jpg", cut_before_scan, false},
        {"lossless.jpg", lossless, false},
        {"badcheck.png", bad_check, false},
        {"late.jpg", late_frame, false},
        {"png-named.jpg", rgb_png, false},
        {"jpeg-named.png", rgb_jpeg, false},
        {"rgb.webp",
         encoded(8, 8, 3,
                 [](VipsImage* in, void** b, std::size_t* l) { return vips_webpsave_buffer(in, b, l, nullptr); }),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        fixtures::write_file(path, c.bytes);
        const auto extension = lowercase_extension(path).value_or("");
        // Only the first 64 KiB go in, while the decoder below reads the whole file.
        const auto quick = header_size(extension, std::string_view(c.bytes).substr(0, 64 * 1024));
        EXPECT_EQ(quick.has_value(), c.answered);
        // The decoder is asked only when there is a quick answer to compare; for the other cases
        // no answer is the whole expectation.
        if (quick) {
            auto decoded = read_image_header(path);
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*quick, *decoded);
        }
    }
}

}  // namespace
}  // namespace mirrowdale::services
