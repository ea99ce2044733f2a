/*
 * Checks how a video gets its WebP thumbnail: from a poster picture lying beside it or, failing
 * that, from one frame taken by ffmpeg. The two routes are told apart by the WebP chunk, lossy for
 * a frame and lossless for a poster, and by the height of the result. The last test puts shell
 * scripts in place of ffprobe and ffmpeg, so that the seek position and the command line can be
 * read back.
 */
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "services/media_fixtures.hpp"
#include "services/thumbnails.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

using mirrowdale::testing::TempDir;

// A file that cannot be loaded gives 0 by 0, which no expected size equals, so the comparison
// fails with both sizes shown.
std::pair<int, int> webp_size(const std::filesystem::path& p) {
    VipsImage* im = nullptr;
    if (vips_webpload(p.c_str(), &im, nullptr) != 0) return {0, 0};
    Picture pic(im);
    return {pic.width(), pic.height()};
}

// A WebP file opens with "RIFF", a four-byte size and "WEBP", 12 bytes in all; the next four name
// the first chunk. "VP8 " with its blank is lossy, "VP8L" lossless. A file shorter than 12 bytes
// makes substr throw.
std::string webp_chunk(const std::filesystem::path& p) { return fixtures::read_file(p).substr(12, 4); }

// Directory order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool make_jpeg(const std::filesystem::path& p, int w, int h) {
    VipsImage* im = nullptr;
    if (vips_black(&im, w, h, "bands", 3, nullptr) != 0) return false;
    Picture pic(im);
    return vips_jpegsave(pic.get(), p.c_str(), nullptr) == 0;
}

TEST(GenerateVideoThumbnail, ExtractsOneLossyFrameScaledToWidth) {
    ASSERT_TRUE(ensure_image_library().has_value());
    TempDir dir;
    TempDir out;
    struct Case {
        int w, h;
        std::pair<int, int> want;
    };
    // Height follows width: 240 * 400 / 320 = 300, and 192 * 400 / 108 = 711.1, cut to 711. Both
    // clips are narrower than 400, so enlarging is covered too.
    for (auto c : {Case{320, 240, {400, 300}}, Case{108, 192, {400, 711}}}) {
        auto clip = dir / "clip.mp4";
        ASSERT_TRUE(fixtures::make_clip(clip, c.w, c.h, 3.0));
        auto dest = out / "0123456789abcdef.webp";
        ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
        EXPECT_EQ(webp_size(dest), c.want);
        EXPECT_EQ(webp_chunk(dest), "VP8 ");
        // The finished thumbnail must be alone in its folder, so a leftover working file fails
        // here. The second round writes over the first one's result.
        EXPECT_EQ(names_in(out.path()), (std::vector<std::string>{"0123456789abcdef.webp"}));
    }
}

TEST(FindVideoPoster, TriesNamesInTheirOrder) {
    TempDir dir;
    auto clip = dir / "clip.mp4";
    // An empty clip is enough, because the lookup goes by names; the posters below are not
    // pictures either.
    fixtures::write_file(clip, "");
    EXPECT_EQ(find_video_poster(clip), std::nullopt);
    // Each name, once present, wins over those added before it.
    for (const char* name : {"folder.jpg", "clip-fanart.webp", "clip-poster.jpg", "clip.webp", "clip.mp4.png",
                             "clip.jpg", "clip.mp4.jpg"}) {
        fixtures::write_file(dir / name, "x");
        EXPECT_EQ(find_video_poster(clip), dir / name) << name;
    }
    // A folder-wide picture serves every video of the folder.
    EXPECT_EQ(find_video_poster(dir / "other.mkv"), dir / "folder.jpg");
    // The root has no file name to build candidates from and must give no poster.
    EXPECT_EQ(find_video_poster("/"), std::nullopt);
}

TEST(GenerateVideoThumbnail, UsesAPosterAndFallsBackToAFrameWhenItIsBroken) {
    TempDir dir;
    TempDir out;
    std::vector<std::string> lines;
    std::mutex m;
    // The lock lets messages come from several threads while the lines are collected.
    int id = util::log::add_observer([&](util::log::Level, std::string_view, std::string_view msg) {
        std::lock_guard lock(m);
        lines.emplace_back(msg);
    });
    auto clip = dir / "clip.mp4";
    ASSERT_TRUE(fixtures::make_clip(clip, 320, 240, 2.0));
    ASSERT_TRUE(make_jpeg(dir / "clip.jpg", 800, 400));
    auto dest = out / "t.webp";
    ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
    // The poster is 800 by 400 and gives 400 by 200; a frame of the 320 by 240 clip would be 300
    // high.
    EXPECT_EQ(webp_size(dest), (std::pair{400, 200}));
    EXPECT_EQ(webp_chunk(dest), "VP8L");

    // A corrupt clip.jpg sends the video to ffmpeg even though clip-poster.jpg is fine.
    fixtures::write_file(dir / "clip.jpg", "broken");
    ASSERT_TRUE(make_jpeg(dir / "clip-poster.jpg", 800, 400));
    ASSERT_TRUE(generate_video_thumbnail(clip, dest, 400));
    EXPECT_EQ(webp_size(dest), (std::pair{400, 300}));
    EXPECT_EQ(webp_chunk(dest), "VP8 ");
    // Taken off first, since the lambda refers to locals and the count below reads the lines
    // without the lock.
    util::log::remove_observer(id);
    // Exactly one: the second run, which fell back to a frame, must not claim the broken poster.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Used existing thumbnail: " + (dir / "clip.jpg").string()), 1);
}

// A stand-in ffprobe answering one duration, and an ffmpeg that records its arguments and writes
// nothing, to see the command line and the seek position.
struct RecordingTools {
    // Declared before the tools, so the scripts' folder outlives them.
    TempDir dir;
    std::unique_ptr<MediaTools> tools;
    explicit RecordingTools(const std::string& probe_json) {
        fixtures::write_script(dir / "ffprobe", "[ \"$1\" = -version ] && exit 0\necho '" + probe_json + "'\n");
        // A version query exits before the echo, so it cannot overwrite the recorded arguments.
        fixtures::write_script(dir / "ffmpeg", "[ \"$1\" = -version ] && exit 0\necho \"$@\" > '" +
                                                  (dir / "args").string() + "'\nexit 0\n");
        tools = std::make_unique<MediaTools>(MediaToolSettings{
            .ffmpeg = (dir / "ffmpeg").string(), .ffprobe = (dir / "ffprobe").string(), .ionice = "/nonexistent"});
        // Fixed arguments keep the expected command line the same on machines without such a card.
        tools->set_cuda_args_for_testing({"-hwaccel", "cuda"});
    }
    std::string args() const { return fixtures::read_file(dir / "args"); }
};

TEST(GenerateVideoThumbnail, SeeksToTheMiddleAndNeedsAWrittenFile) {
    TempDir media;
    auto clip = media / "v.mkv";
    fixtures::write_file(clip, "not really a video");
    struct Case {
        const char* probe;
        const char* seek;
    };
    for (auto c : {Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"10.0"}})", "5.000"},
                   Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"1.0"}})", "0.500"},
                   Case{R"({"streams":[{"width":8,"height":8}],"format":{"duration":"0.8"}})", "0.500"},
                   Case{"garbage", "0.500"}}) {
        RecordingTools rec(c.probe);
        auto dest = media / "t.webp";
        // ffmpeg "succeeds" without writing: no thumbnail, nothing left behind.
        EXPECT_FALSE(generate_video_thumbnail(clip, dest, 400, *rec.tools));
        EXPECT_EQ(names_in(media.path()), (std::vector<std::string>{"v.mkv"}));
        std::string args = rec.args();
        // These arguments must appear in this unbroken order. With -ss before -i the seek applies
        // to the input.
        EXPECT_NE(args.find("-nostdin -y -skip_frame nokey -hwaccel cuda -ss " + std::string(c.seek) + " -i file:" +
                            clip.string() + " -vframes 1 -vsync passthrough -vf scale=400:-1 -c:v libwebp -quality 85"),
                  std::string::npos)
            << args;
    }
}

}  // namespace
}  // namespace mirrowdale::services
