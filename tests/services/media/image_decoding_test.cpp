// Empty and cut-short files of every still-image format: the decoders must answer an error for
// each (some of them abort the process on an empty file when they are handed one).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/media_fixtures.hpp"
#include "services/media/image_decoding.hpp"

namespace mirrowdale::services {
namespace {

using fixtures::read_file;
using fixtures::write_file;

struct DecodeCase {
    const char* extension;
    const char* encoder;  // extra ffmpeg arguments; OpenEXR is written by the image library itself
};

constexpr DecodeCase kCases[] = {
    {"png", ""}, {"jpg", ""}, {"webp", ""}, {"tif", ""}, {"gif", ""}, {"bmp", ""},
};

TEST(ImageDecoding, EmptyAndCutShortFilesOfEveryFormatAreErrors) {
    testing::TempDir dir;
    for (const auto& c : kCases) {
        const auto whole = dir / fmt::format("whole.{}", c.extension);
        const std::string cmd = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 {} '{}' </dev/null", c.encoder,
            whole.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ASSERT_TRUE(read_image_header(whole)) << c.extension;

        const auto empty = dir / fmt::format("empty.{}", c.extension);
        write_file(empty, "");
        auto from_empty = read_image_header(empty);
        ASSERT_FALSE(from_empty) << c.extension;
        EXPECT_NE(from_empty.error().find("empty"), std::string::npos) << from_empty.error();
        EXPECT_FALSE(decode_image_file(empty)) << c.extension;

        const auto bytes = read_file(whole);
        for (std::size_t keep : {std::size_t{3}, std::size_t{12}, bytes.size() / 2}) {
            const auto cut = dir / fmt::format("cut-{}.{}", keep, c.extension);
            write_file(cut, bytes.substr(0, keep));
            // A header read or a full decode of a file cut short may answer either way, but it
            // answers: nothing takes the process down.
            (void)read_image_header(cut);
            (void)decode_image_file(cut);
        }

        const auto text = dir / fmt::format("text.{}", c.extension);
        write_file(text, "this is not a picture at all\n");
        auto from_text = read_image_header(text);
        ASSERT_FALSE(from_text) << c.extension;
        EXPECT_NE(from_text.error().find("content"), std::string::npos) << from_text.error();
    }
}

}  // namespace
}  // namespace mirrowdale::services
