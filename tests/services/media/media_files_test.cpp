/*
 * Checks how a path's name alone decides its lower-case extension, whether the library takes it,
 * and whether it is a video. Each test runs a table of paths through the functions, and no file is
 * created or opened.
 */
#include "services/media/media_files.hpp"

#include <gtest/gtest.h>

namespace mirrowdale::services {
namespace {

TEST(MediaFiles, SupportedExtensionsKeepTheirOrder) {
    auto exts = supported_media_extensions();
    std::vector<std::string_view> got(exts.begin(), exts.end());
    EXPECT_EQ(got, (std::vector<std::string_view>{"png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif",
                                                  "webm", "mp4", "mov", "avi", "mkv"}));
}

// An empty extension and none at all are different answers: "name." gives "", while "noext" and
// the hidden ".png" give nullopt. A trailing slash or "/." is dropped first, so "a/clip.mp4/."
// still gives mp4.
TEST(MediaFiles, ExtensionRules) {
    struct Case {
        std::string path;
        std::optional<std::string> ext;
    };
    const Case cases[] = {
        {"a/photo.PNG", "png"},   {".png", std::nullopt},       {".a.png", "png"},
        {"..png", "png"},         {"name.", ""},                {"noext", std::nullopt},
        {"a/..", std::nullopt},   {"", std::nullopt},           {"/", std::nullopt},
        {"dir.d/file", std::nullopt}, {"a/clip.mp4/", "mp4"},   {"a/clip.mp4/.", "mp4"},
        {"x.J\xC3\x84G", "j\xC3\xA4g"},                          // Unicode lower-casing
        {"x.M\xE2\x84\xAAV", "mkv"},                             // Kelvin sign lowers to ASCII k
        {"x.p\xFFg", std::nullopt},                              // invalid UTF-8 counts as none
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase_extension(c.path), c.ext) << c.path;
}

// Extra dots rule out images but not videos: "my.photo.jpg" is refused and flagged, while
// "my.clip.webm" is taken. The name with an invalid byte is taken and not flagged, despite its two
// dots.
TEST(MediaFiles, SupportedAndMultiDotNames) {
    struct Case {
        const char* path;
        bool supported;
        bool multi_dot;
    };
    const Case cases[] = {
        {"photo.PNG", true, false},        {"movie.MKV", true, false},      {"dir/a.b/photo.jpg", true, false},
        {".png", false, false},            {"photo.jpe", false, false},     {"archive.zip", false, false},
        {"name.", false, false},           {"my.photo.jpg", false, true},   {".hidden.png", false, true},
        {"photo.png.webp", false, true},   {"my.clip.webm", true, false},   {"clip.part1.mp4", true, false},
        {"x.M\xE2\x84\xAAV", true, false}, {"bad\xFF.name.png", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_supported_media_file(c.path), c.supported) << c.path;
        EXPECT_EQ(has_multi_dot_image_name(c.path), c.multi_dot) << c.path;
    }
}

// Only the last extension counts, so "archive.tar.webm" is a video and "movie.mov.part" is not.
TEST(MediaFiles, VideoFilesByExtension) {
    for (const char* p : {"Movie.MOV", "archive.tar.webm", "a/b.mp4", "x.avi", "x.mkv"})
        EXPECT_TRUE(is_video_file(p)) << p;
    for (const char* p : {"movie.mov.part", ".mp4", "nodot", "photo.png", "a/.."})
        EXPECT_FALSE(is_video_file(p)) << p;
}

}  // namespace
}  // namespace mirrowdale::services
