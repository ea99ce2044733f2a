// Empty and cut-short files of every still-image format: the decoders must answer an error for
// each (some of them abort the process on an empty file when they are handed one).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>
#include <vector>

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

// The image library keeps one error text for the whole process: decodes failing side by side must
// still each report their own file's words, as the file gives them when decoded alone.
TEST(ImageDecoding, FailuresSideBySideReportTheirOwnErrorText) {
    testing::TempDir dir;
    std::vector<std::filesystem::path> broken;
    for (const char* extension : {"png", "jpg"}) {
        const auto whole = dir / fmt::format("whole.{}", extension);
        const std::string cmd =
            fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 '{}' </dev/null",
                        whole.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto bytes = read_file(whole);
        broken.push_back(dir / fmt::format("broken.{}", extension));
        write_file(broken.back(), bytes.substr(0, bytes.size() / 2));
    }
    std::vector<std::string> alone;
    for (const auto& file : broken) {
        auto decoded = decode_image_file(file);
        ASSERT_FALSE(decoded) << file;
        alone.push_back(decoded.error());
    }
    ASSERT_NE(alone[0], alone[1]) << "the two files must fail in words of their own";

    std::atomic<int> mixed{0};
    std::vector<std::string> first_mixed(broken.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, which = static_cast<std::size_t>(t % 2)] {
            for (int i = 0; i < 30; ++i) {
                auto decoded = decode_image_file(broken[which]);
                if (!decoded && decoded.error() == alone[which]) continue;
                if (mixed.fetch_add(1) == 0) first_mixed[which] = decoded ? "(decoded)" : decoded.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mixed.load(), 0) << "for example: " << first_mixed[0] << first_mixed[1];
}

}  // namespace
}  // namespace mirrowdale::services
