// The formats a file's first bytes announce, checked on real files of every extension the
// library imports, written by ffmpeg.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/media_fixtures.hpp"
#include "services/media/media_files.hpp"
#include "services/media/media_signature.hpp"

namespace mirrowdale::services {
namespace {

using fixtures::read_file;

TEST(MediaSignature, EveryImportedExtensionIsKnownByItsContent) {
    testing::TempDir dir;
    for (auto extension : supported_media_extensions()) {
        const auto file = dir / fmt::format("sample.{}", extension);
        const bool video = is_video_file(file);
        const std::string encoder = extension == "webm" ? "-c:v libvpx-vp9 -b:v 100k" : video ? "-c:v mpeg4" : "";
        const std::string cmd =
            fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5:duration=0.4 {} {} '{}' </dev/null",
                        video ? "" : "-frames:v 1", encoder, file.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto bytes = read_file(file).substr(0, kSignatureBytes);
        ASSERT_TRUE(expected_media_signature(file)) << extension;
        EXPECT_EQ(detect_media_signature(bytes), expected_media_signature(file)) << extension;
        EXPECT_TRUE(content_matches_name(dir / fmt::format("SAMPLE.{}", extension), bytes)) << "case of " << extension;
    }
}

TEST(MediaSignature, WhatIsNotMediaOrNotOfItsNameIsRefused) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"x.png", ""},                                   // empty
        {"x.png", "\x89PNG\r\n"s},                       // cut inside the mark
        {"x.svg", "<svg xmlns='http://www.w3.org/2000/svg'>"},  // not a type the library imports
        {"x.png", "<svg><script>alert(1)</script></svg>"},
        {"x.jpg", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s},    // a PNG named as a JPEG
        {"x.webp", "RIFF\x10\0\0\0AVI LIST"s},           // the other RIFF form
        {"x.avi", "RIFF\x10\0\0\0WAVEfmt "s},            // a RIFF form the library does not take
        {"x.mov", "\x1a\x45\xdf\xa3\x01\0\0\0"s},       // Matroska named as QuickTime
        {"noextension", "\x89PNG\r\n\x1a\n"s},
        {".png", "\x89PNG\r\n\x1a\n"s},                   // a hidden name has no extension
    };
    for (const auto& c : cases) EXPECT_FALSE(content_matches_name(c.name, c.bytes)) << c.name << " " << c.bytes.size();
}

}  // namespace
}  // namespace mirrowdale::services
