/*
 * Checks how pictures are decoded, flattened onto white, fitted into a square and saved as
 * lossless WebP. Most tests make a one-colour source with libvips, write it to a temporary
 * directory, run the code on it and read size and pixels back from the result. Since the colour is
 * uniform, scaling does not change it, and a pixel can be compared with a value worked out by
 * hand. Other tests cover failures, where the directory listing and captured log lines are the
 * evidence. Hand-built PNG chunks give a header that claims a huge picture without a huge file.
 */
#include "services/media/thumbnails.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "services/media_fixtures.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

using mirrowdale::testing::TempDir;

// A picture of one colour; `channels` holds 1 to 4 sample values.
Picture solid(int width, int height, std::vector<double> channels, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    // The image library has to be started before the first vips call below.
    EXPECT_TRUE(ensure_image_library().has_value());
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", static_cast<int>(channels.size()), nullptr), 0);
    Picture b(black);
    // vips_linear computes input * 1 + channel for each band. The black input is 0, so a channel
    // of 40 gives 40 everywhere.
    std::vector<double> ones(channels.size(), 1.0);
    VipsImage* lin = nullptr;
    EXPECT_EQ(vips_linear(b.get(), &lin, ones.data(), channels.data(), static_cast<int>(channels.size()), nullptr), 0);
    Picture l(lin);
    VipsImage* cast = nullptr;
    // The linear step yields floating-point samples; the cast brings them back to the format asked
    // for.
    EXPECT_EQ(vips_cast(l.get(), &cast, format, nullptr), 0);
    Picture c(cast);
    VipsImage* typed = nullptr;
    // Three or four bands are tagged as colour and one or two as grey, in the 8-bit or 16-bit
    // variant. The tag tells later steps how to read the bands, so that in a two-band picture the
    // second is alpha.
    VipsInterpretation type = channels.size() >= 3
                                  ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                  : (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
    EXPECT_EQ(vips_copy(c.get(), &typed, "interpretation", type, nullptr), 0);
    return Picture(typed);
}

// Returns one value per band: three for RGB, four with alpha.
std::vector<double> pixel(const Picture& p, int x, int y) {
    double* values = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(p.get(), &values, &n, x, y, nullptr), 0);
    std::vector<double> out(values, values + n);
    // vips_getpoint allocates the array and leaves it to the caller, so it is freed once the
    // values are copied out.
    g_free(values);
    return out;
}

Picture load_webp(const std::filesystem::path& p) {
    VipsImage* im = nullptr;
    EXPECT_EQ(vips_webpload(p.c_str(), &im, nullptr), 0) << take_image_error();
    return Picture(im);
}

// A WebP file starts with RIFF, a four-byte size and WEBP, so the first chunk name stands at byte
// 12. VP8L marks lossless data; a lossy file has "VP8 " there and gives false.
bool is_lossless_webp(const std::filesystem::path& p) {
    std::string bytes = fixtures::read_file(p);
    return bytes.size() > 16 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0 &&
           bytes.compare(12, 4, "VP8L") == 0;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Collects what the importer's log target says during one test.
class LogCapture {
public:
    // The observer keeps each message it is handed, whatever its level or second argument. It
    // holds a pointer to this object, which therefore must stay where it is while registered. The
    // lock covers messages logged from other threads.
    LogCapture() {
        id_ = util::log::add_observer([this](util::log::Level, std::string_view, std::string_view msg) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(msg);
        });
    }
    // Unregistering in the destructor body comes before the members are destroyed, so a later
    // message cannot reach a dead list.
    ~LogCapture() { util::log::remove_observer(id_); }
    bool contains(std::string_view text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    }

private:
    int id_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(FitIntoSquare, KeepsAspectAndRoundsEachSide) {
    struct Case {
        std::uint32_t w, h;
        Dimensions want;
    };
    // The long side becomes 400 and the other is scaled and rounded: 333 x 777 gives 333 * 400 /
    // 777 = 171.4, so 171. A side never drops to zero: 1 x 10000 would give 0.04 and is held at 1.
    // Small pictures are enlarged, as 100 x 50 shows.
    const Case cases[] = {{4000, 3000, {400, 300}}, {3000, 4000, {300, 400}}, {1920, 1080, {400, 225}},
                          {100, 50, {400, 200}},    {1, 10000, {1, 400}},     {10000, 1, {400, 1}},
                          {400, 400, {400, 400}},   {333, 777, {171, 400}}};
    for (const auto& c : cases) EXPECT_EQ(fit_into_square(c.w, c.h, 400), c.want) << c.w << "x" << c.h;
}

TEST(FlattenOntoWhite, BlendsWithSinglePrecisionAndTruncates) {
    struct Case {
        std::vector<double> rgba;
        std::vector<double> rgb;
    };
    // Exact arithmetic would give 127 for black at alpha 128, since 255 * (1 - 128/255) = 127. In
    // single precision the product falls just below that and truncation makes it 126. Alpha 254
    // likewise gives 0 instead of 1. Rounding or using doubles would change these values.
    const Case cases[] = {
        {{10, 20, 30, 0}, {255, 255, 255}},  {{0, 0, 0, 128}, {126, 126, 126}}, {{255, 0, 0, 128}, {255, 126, 126}},
        {{0, 0, 0, 1}, {254, 254, 254}},     {{0, 0, 0, 254}, {0, 0, 0}},       {{10, 20, 30, 255}, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        auto flat = flatten_onto_white(solid(3, 2, c.rgba));
        ASSERT_TRUE(flat.has_value()) << flat.error();
        EXPECT_EQ(flat->bands(), 3);
        EXPECT_EQ(pixel(*flat, 1, 1), c.rgb) << "alpha " << c.rgba[3];
    }
    // Grey with alpha and 16-bit RGB become 8-bit RGB too.
    auto grey = flatten_onto_white(solid(2, 2, {0, 128}));
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(pixel(*grey, 0, 0), (std::vector<double>{126, 126, 126}));
    // 32896 is 128 * 257, so it maps to 128 on the 8-bit scale, just as 65535 maps to 255.
    auto deep = flatten_onto_white(solid(2, 2, {65535, 0, 32896}, VIPS_FORMAT_USHORT));
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(pixel(*deep, 0, 0), (std::vector<double>{255, 0, 128}));
}

// Pairs a file name with the function that writes it. The name matters as much as the content,
// because its extension picks the decoder.
struct FormatCase {
    const char* name;
    // Writes a 1000x500 picture of the colour (40, 120, 200) to the path.
    bool (*make)(const Picture&, const std::filesystem::path&);
};

bool save_png(const Picture& p, const std::filesystem::path& f) { return vips_pngsave(p.get(), f.c_str(), nullptr) == 0; }
bool save_jpeg(const Picture& p, const std::filesystem::path& f) {
    // High quality keeps the JPEG colour within the tolerance of 4 that the test allows.
    return vips_jpegsave(p.get(), f.c_str(), "Q", 95, nullptr) == 0;
}
bool save_webp(const Picture& p, const std::filesystem::path& f) {
    // Lossless, so a colour difference in the thumbnail cannot come from writing the source.
    return vips_webpsave(p.get(), f.c_str(), "lossless", TRUE, nullptr) == 0;
}
bool save_tiff(const Picture& p, const std::filesystem::path& f) { return vips_tiffsave(p.get(), f.c_str(), nullptr) == 0; }
bool save_gif(const Picture& p, const std::filesystem::path& f) { return vips_gifsave(p.get(), f.c_str(), nullptr) == 0; }
bool save_bmp(const Picture& p, const std::filesystem::path& f) {
    return vips_magicksave(p.get(), f.c_str(), "format", "BMP", nullptr) == 0;
}
// Ignores the picture and lets ffmpeg draw its own, so size and colour are repeated here and must
// match the caller's: 0x2878c8 is 40, 120, 200. Input comes from /dev/null so that ffmpeg does not
// read the test's own standard input.
bool save_exr(const Picture&, const std::filesystem::path& f) {
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0x2878c8:s=1000x500 -frames:v 1 -pix_fmt gbrpf32le "
                      "-c:v exr '" + f.string() + "' </dev/null";
    return std::system(cmd.c_str()) == 0;
}

TEST(GenerateImageThumbnail, EveryFormatGivesLosslessFittedRgb) {
    TempDir dir;
    // The upper-case JPG shows that the extension is matched regardless of case.
    const FormatCase cases[] = {{"a.png", save_png},  {"a.JPG", save_jpeg}, {"a.webp", save_webp},
                                {"a.tif", save_tiff}, {"a.gif", save_gif},  {"a.bmp", save_bmp},
                                {"a.exr", save_exr}};
    Picture colour = solid(1000, 500, {40, 120, 200});
    for (const auto& c : cases) {
        auto source = dir / c.name;
        ASSERT_TRUE(c.make(colour, source)) << c.name << ": " << take_image_error();
        auto dest = dir / (std::string(c.name) + ".thumb.webp");
        ASSERT_TRUE(generate_image_thumbnail(source, dest, 400)) << c.name;
        EXPECT_TRUE(is_lossless_webp(dest)) << c.name;
        Picture thumb = load_webp(dest);
        EXPECT_EQ(thumb.width(), 400) << c.name;
        EXPECT_EQ(thumb.height(), 200) << c.name;
        EXPECT_EQ(thumb.bands(), 3) << c.name;
        // The centre of the 400 x 200 result that a 1000 x 500 source must give.
        auto px = pixel(thumb, 200, 100);
        // Lossy sources and the float round trip may move a colour by a few steps; the EXR's linear
        // light is shown through the sRGB curve.
        if (std::string(c.name) != "a.exr") {
            EXPECT_NEAR(px[0], 40, 4) << c.name;
            EXPECT_NEAR(px[1], 120, 4) << c.name;
            EXPECT_NEAR(px[2], 200, 4) << c.name;
        } else {
            // Exact values are not compared here. A rising curve keeps the order of the channels,
            // so red < green < blue must still hold, and a swap of channels would show.
            EXPECT_LT(px[0], px[1]) << "EXR came out " << px[0] << "," << px[1] << "," << px[2];
            EXPECT_LT(px[1], px[2]);
        }
    }
}

// JPEG and WebP can be reduced while they are being decoded, which rounds the sides once before
// the final resize. The final size must still follow from the original sides.
TEST(GenerateImageThumbnail, ShrinkOnLoadKeepsExactSizes) {
    TempDir dir;
    struct Case {
        int w, h;
        Dimensions want;
    };
    // For 3217 x 1009 the short side is 1009 * 400 / 3217 = 125.5, just under the half, so 125.
    // Worked out from a picture already reduced by eight and rounded up to 403 x 127, it would be
    // 126.
    for (auto c : {Case{4000, 3000, {400, 300}}, Case{3000, 4000, {300, 400}}, Case{1920, 1080, {400, 225}},
                   Case{3217, 1009, {400, 125}}}) {
        // The same file names serve all four cases, and their expected sizes differ, so a picture
        // remembered by path from an earlier case would fail the size check.
        auto jpg = dir / "big.jpg";
        ASSERT_TRUE(save_jpeg(solid(c.w, c.h, {90, 90, 90}), jpg));
        auto webp = dir / "big.webp";
        ASSERT_TRUE(save_webp(solid(c.w, c.h, {90, 90, 90}), webp));
        for (const auto& source : {jpg, webp}) {
            auto dest = dir / "t.webp";
            ASSERT_TRUE(generate_image_thumbnail(source, dest, 400));
            Picture t = load_webp(dest);
            EXPECT_EQ(Dimensions(t.width(), t.height()), c.want) << source << " " << c.w << "x" << c.h;
            // The corner is where a resize that blends in something from outside the picture would
            // show first.
            EXPECT_NEAR(pixel(t, 0, 0)[0], 90, 2);
        }
    }
}

TEST(GenerateImageThumbnail, TransparencyBecomesWhiteAndSmallPicturesGrow) {
    TempDir dir;
    auto png = dir / "alpha.png";
    ASSERT_TRUE(save_png(solid(100, 50, {0, 0, 0, 128}), png));
    ASSERT_TRUE(generate_image_thumbnail(png, dir / "a.webp", 400));
    Picture t = load_webp(dir / "a.webp");
    EXPECT_EQ(Dimensions(t.width(), t.height()), (Dimensions{400, 200}));
    // Black at alpha 128 gives the same 126 as in the flattening test, so enlarging four times
    // leaves the blend unchanged.
    EXPECT_EQ(pixel(t, 10, 10), (std::vector<double>{126, 126, 126}));

    // Fully transparent red must leave no trace of red. The square is 300 this time, so 640 x 480
    // becomes 300 x 225.
    ASSERT_TRUE(save_png(solid(640, 480, {255, 0, 0, 0}), png));
    ASSERT_TRUE(generate_image_thumbnail(png, dir / "b.webp", 300));
    Picture w = load_webp(dir / "b.webp");
    EXPECT_EQ(Dimensions(w.width(), w.height()), (Dimensions{300, 225}));
    EXPECT_EQ(pixel(w, 150, 100), (std::vector<double>{255, 255, 255}));
}

TEST(GenerateImageThumbnail, FailuresLogAndLeaveNoFile) {
    TempDir dir;
    LogCapture log;
    // A PNG under a JPEG name: the decoder follows the extension and fails.
    auto wrong = dir / "photo.jpg";
    ASSERT_TRUE(save_png(solid(20, 20, {1, 2, 3}), wrong));
    auto dest = dir / "t.webp";
    EXPECT_FALSE(generate_image_thumbnail(wrong, dest, 400));
    // The text is checked up to the colon; the decoder's own reason follows it and is left open.
    EXPECT_TRUE(log.contains("[Thumbnail] Decoder failed for path=" + wrong.string() + ": "));
    EXPECT_FALSE(generate_image_thumbnail(dir / "missing.png", dest, 400));
    // Neither the target nor a temporary file may be left after the two failures, so the source
    // stands alone.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"photo.jpg"}));

    // A folder that cannot take the file: the encode succeeds, the write fails, nothing remains.
    auto good = dir / "good.png";
    ASSERT_TRUE(save_png(solid(20, 20, {1, 2, 3}), good));
    // The target's folder does not exist and is not created on the way, which makes the write fail
    // after a good decode.
    EXPECT_FALSE(generate_image_thumbnail(good, dir / "absent" / "t.webp", 400));
    EXPECT_TRUE(log.contains("Failed to save thumbnail: "));
}

TEST(GenerateImageThumbnail, ReplacesByRenameWithoutLeftovers) {
    TempDir dir;
    auto png = dir / "p.png";
    ASSERT_TRUE(save_png(solid(40, 40, {9, 9, 9}), png));
    auto dest = dir / "0123456789abcdef.webp";
    fixtures::write_file(dest, "old");
    // The replacement is written while the old file still exists, so the two cannot share an inode
    // number. Equal numbers would mean the old file was overwritten in place.
    struct stat before {};
    ASSERT_EQ(::stat(dest.c_str(), &before), 0);
    ASSERT_TRUE(generate_image_thumbnail(png, dest, 400));
    struct stat after {};
    ASSERT_EQ(::stat(dest.c_str(), &after), 0);
    // A new inode: readers holding the old file keep reading it whole.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_TRUE(is_lossless_webp(dest));
    // The listing also proves that the temporary file used for the rename is gone.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"0123456789abcdef.webp", "p.png"}));

    // A failed regeneration leaves the previous thumbnail as it was.
    fixtures::write_file(png, "not a png");
    // The bytes are compared, not just the presence of the file, so a partly overwritten thumbnail
    // would be noticed.
    std::string kept = fixtures::read_file(dest);
    EXPECT_FALSE(generate_image_thumbnail(png, dest, 400));
    EXPECT_EQ(fixtures::read_file(dest), kept);
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(Thumbnails, NamesAndZeroByteFilesCountAsMissing) {
    TempDir dir;
    EXPECT_EQ(thumbnail_file_name("0123456789abcdef"), "0123456789abcdef.webp");
    // Only the first 16 characters of the hash go into the name, so a longer key leads to the same
    // file.
    EXPECT_EQ(thumbnail_file_name("0123456789abcdef99"), "0123456789abcdef.webp");
    fixtures::write_file(dir / "empty.webp", "");
    fixtures::write_file(dir / "full.webp", "x");
    EXPECT_FALSE(thumbnail_exists(dir / "empty.webp"));
    EXPECT_FALSE(thumbnail_exists(dir / "none.webp"));
    // A directory does not count as a thumbnail either, although the path exists.
    EXPECT_FALSE(thumbnail_exists(dir.path()));
    EXPECT_TRUE(thumbnail_exists(dir / "full.webp"));
}

// CRC-32 of PNG chunks, for a hand-made header.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    // Bytes are taken as unsigned; a negative char would spread its sign bit over the upper bits
    // of the sum.
    for (unsigned char b : data) {
        c ^= b;
        // The term in brackets is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores numbers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers the type and the data. IEND has no
// data, so its length is 0, but it still carries a checksum.
std::string chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

TEST(DecodeImageFile, KeepsLayoutAndRefusesHugeBuffers) {
    TempDir dir;
    auto grey16 = dir / "g.png";
    ASSERT_TRUE(save_png(solid(30, 20, {1000}, VIPS_FORMAT_USHORT), grey16));
    auto decoded = decode_image_file(grey16);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Decoding alone keeps one band of 16 bits; turning it into 8-bit RGB is left to the
    // flattening step.
    EXPECT_EQ(decoded->bands(), 1);
    EXPECT_EQ(decoded->get()->BandFmt, VIPS_FORMAT_USHORT);
    EXPECT_EQ(read_image_dimensions(grey16), (std::pair<std::uint32_t, std::uint32_t>{30, 20}));

    // 20000 x 10000 RGBA at 8 bits is 800,000,000 bytes: refused from the header alone.
    std::string ihdr = be32(20000) + be32(10000) + std::string("\x08\x06\x00\x00\x00", 5);
    // Lengths are passed explicitly because the data contains zero bytes, at which a plain C
    // string would end. The IDAT holds eight bytes, far too few for the claimed pixels.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                      chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
    fixtures::write_file(dir / "huge.png", png);
    auto huge = decode_image_file(dir / "huge.png");
    ASSERT_FALSE(huge.has_value());
    // The message matters: a decoder that went on to the missing pixels would fail as well, but
    // for another reason.
    EXPECT_NE(huge.error().find("above the limit"), std::string::npos) << huge.error();
    // Reading the dimensions is not subject to the size limit, so the sides are still reported for
    // a picture that will not be decoded.
    EXPECT_EQ(read_image_dimensions(dir / "huge.png"), (std::pair<std::uint32_t, std::uint32_t>{20000, 10000}));
    EXPECT_FALSE(read_image_dimensions(dir / "nothing.png").has_value());
}

TEST(DecodeImageFile, TheExtensionPicksTheOnlyDecoderTried) {
    TempDir dir;
    // BMP goes through a general-purpose decoder; content of another format must still be refused.
    ASSERT_TRUE(save_png(solid(8, 8, {1, 2, 3}), dir / "png-inside.bmp"));
    EXPECT_FALSE(decode_image_file(dir / "png-inside.bmp").has_value());
    // A genuine BMP must decode, which shows that the refusal above comes from the content and not
    // from the extension.
    ASSERT_TRUE(save_bmp(solid(8, 8, {1, 2, 3}), dir / "real.bmp"));
    auto bmp = decode_image_file(dir / "real.bmp");
    ASSERT_TRUE(bmp.has_value()) << bmp.error();
    EXPECT_EQ(bmp->width(), 8);
    EXPECT_FALSE(decode_image_file(dir / "real.txt").has_value());
    // A named pipe under an image name is refused instead of blocking the decoder.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(decode_image_file(dir / "pipe.png").has_value());
}

TEST(DecodeImageFile, ReadsTheFileAfreshWhenItChanges) {
    TempDir dir;
    auto png = dir / "c.png";
    ASSERT_TRUE(save_png(solid(10, 10, {10, 10, 10}), png));
    ASSERT_EQ(pixel(*decode_image_file(png), 0, 0)[0], 10);
    // Both width and colour change under the same path. A result remembered by file name would
    // still show 10 and 10.
    ASSERT_TRUE(save_png(solid(12, 10, {200, 200, 200}), png));
    auto again = decode_image_file(png);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->width(), 12);
    EXPECT_EQ(pixel(*again, 0, 0)[0], 200);
}

TEST(SaveThumbnail, WritesADecodedPicture) {
    TempDir dir;
    auto dest = dir / "s.webp";
    // The picture goes in with its alpha band, so saving has to flatten it too. Alpha 254 over
    // black truncates to 0, and 50 x 100 fits into 300 as 150 x 300.
    ASSERT_TRUE(save_thumbnail(solid(50, 100, {0, 0, 0, 254}), dest, 300));
    Picture t = load_webp(dest);
    EXPECT_EQ(Dimensions(t.width(), t.height()), (Dimensions{150, 300}));
    EXPECT_EQ(pixel(t, 5, 5), (std::vector<double>{0, 0, 0}));
}

}  // namespace
}  // namespace mirrowdale::services
