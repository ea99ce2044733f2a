/*
 * Checks how eight preview frames are taken from a video and published as one folder named after
 * the content hash. Most tests build a small library with a real clip, run the generation and look
 * at the previews folder: a complete set, or a .failed mark, and nothing else. Content that gave
 * no frames is remembered under its hash, while changed content has another hash and starts
 * afresh. Shell scripts take the place of ffmpeg where a test needs a partial result or has to
 * hold a run open, as in the test that overlaps several generations on threads.
 */
#include "services/media/video_preview.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "services/import/content_hash.hpp"
#include "services/media/thumbnails.hpp"
#include "services/media_fixtures.hpp"

namespace mirrowdale::services {
namespace {

using namespace std::chrono_literals;
using mirrowdale::testing::TempDir;

// With the error code a missing folder gives an empty list instead of an exception. Sorting makes
// the result comparable, as directory order is unspecified.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PreviewFrameTimes, SpreadFromFivePercentInElevenAndAQuarterPercentSteps) {
    // Times are compared as the text with three decimals that seek_text makes, which avoids
    // comparing floating-point numbers.
    auto seeks = [](double d) {
        std::vector<std::string> out;
        for (double t : preview_frame_times(d)) out.push_back(seek_text(t));
        return out;
    };
    // Frame i lies at 5 + 11.25 * i percent of the duration. The last, i = 7, is at 83.75 percent,
    // so for 100 seconds it stays more than 16 seconds clear of the end.
    EXPECT_EQ(seeks(100), (std::vector<std::string>{"5.000", "16.250", "27.500", "38.750", "50.000", "61.250",
                                                    "72.500", "83.750"}));
    EXPECT_EQ(seeks(10), (std::vector<std::string>{"0.500", "1.625", "2.750", "3.875", "5.000", "6.125", "7.250",
                                                   "8.375"}));
}

// The first 16 characters name the folder and the rest is dropped. A key with other characters, or
// an empty one, gives no path, so a key cannot add path parts of its own.
TEST(PreviewFolder, OnlyHexadecimalKeysNameAFolder) {
    EXPECT_EQ(preview_folder("/lib", "0123456789abcdef"), std::filesystem::path("/lib/previews/0123456789abcdef"));
    EXPECT_EQ(preview_folder("/lib", "0123456789abcdef77"), std::filesystem::path("/lib/previews/0123456789abcdef"));
    EXPECT_EQ(preview_folder("/lib", "../../etc"), std::nullopt);
    EXPECT_EQ(preview_folder("/lib", ""), std::nullopt);
}

// The library root and the folder with the source video are separate, so listings of the root show
// only what the generation wrote.
struct Library {
    TempDir root;
    TempDir media;
    std::filesystem::path clip = media / "clip.mp4";
    std::string hash;
    explicit Library(double seconds = 4.0, int gop = 10) {
        // The hash is taken from the finished clip, so it must come second. Different arguments
        // give different content and with it another preview folder.
        EXPECT_TRUE(fixtures::make_clip(clip, 320, 240, seconds, gop));
        hash = fast_file_hash(clip).value();
    }
    std::filesystem::path folder() const { return root / "previews" / hash; }
};

TEST(VideoPreview, GeneratesEightFramesAndPublishesThemWhole) {
    Library lib;
    EXPECT_FALSE(cached_preview_frames(lib.root.path(), lib.hash).has_value());
    // The first candidate is gone and the second holds other content; the third is the video.
    fixtures::write_file(lib.media / "other.mp4", "other");
    std::vector<std::string> candidates = {(lib.media / "gone.mp4").string(), (lib.media / "other.mp4").string(),
                                           lib.clip.string()};
    // Candidates are tried in order and a file is used only if its content matches the hash, so a
    // missing or changed copy does not end the job.
    generate_video_preview_frames(candidates, lib.hash, lib.root.path());
    auto frames = cached_preview_frames(lib.root.path(), lib.hash);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 8u);
    EXPECT_EQ((*frames)[7], lib.folder() / "frame_7.webp");
    EXPECT_EQ(fixtures::read_file(lib.folder() / ".complete"), "complete\n");
    // Just the finished folder remains; a leftover working folder would show up in this listing.
    EXPECT_EQ(files_in(lib.root / "previews"), (std::vector<std::string>{lib.hash}));
    // Byte 12 holds the first chunk name, and "VP8 " with a space means lossy. Preview frames
    // differ in this from the thumbnails, which are lossless.
    EXPECT_EQ(fixtures::read_file((*frames)[0]).substr(12, 4), "VP8 ");

    // A complete set ends the next job before any tool is asked.
    MediaTools counting;
    generate_video_preview_frames(candidates, lib.hash, lib.root.path(), counting);
    // Not even a version check may be started when the set is already there.
    EXPECT_EQ(counting.children_started(), 0u);

    // Without the marker, or with a frame missing, the set is not served.
    std::filesystem::remove(lib.folder() / "frame_3.webp");
    // The marker file is still in place here, so it does not suffice by itself: the frames are
    // checked as well.
    EXPECT_FALSE(cached_preview_frames(lib.root.path(), lib.hash).has_value());
    remove_video_previews(lib.root.path(), lib.hash);
    EXPECT_FALSE(std::filesystem::exists(lib.folder()));
}

// Content that cannot give frames is remembered as failed, so the route stops answering
// "generating" for it; a new content (another hash) is a new question.
TEST(VideoPreview, TooShortOrUnprobeableVideosGetNoFramesAndAFinalFailure) {
    Library lib(0.08);
    generate_video_preview_frames(std::vector<std::string>{lib.clip.string()}, lib.hash, lib.root.path());
    EXPECT_FALSE(cached_preview_frames(lib.root.path(), lib.hash).has_value());
    EXPECT_TRUE(preview_frames_failed(lib.root.path(), lib.hash));
    // The failure is a file beside the place where the folder would be, and no folder is left
    // behind.
    EXPECT_EQ(files_in(lib.root / "previews"), (std::vector<std::string>{lib.hash + ".failed"}));

    fixtures::write_file(lib.clip, "no video here");
    auto hash = fast_file_hash(lib.clip).value();
    // The same path now has other content and so another hash, for which no failure has been
    // recorded yet.
    EXPECT_FALSE(preview_frames_failed(lib.root.path(), hash));
    generate_video_preview_frames(std::vector<std::string>{lib.clip.string()}, hash, lib.root.path());
    EXPECT_TRUE(preview_frames_failed(lib.root.path(), hash));
    // Removing the previews clears the remembered failure too, so the video can be tried again.
    remove_video_previews(lib.root.path(), hash);
    EXPECT_FALSE(preview_frames_failed(lib.root.path(), hash));
}

TEST(VideoPreview, AClipWhoseOnlyKeyFrameIsTheFirstGetsItsFrames) {
    // Every frame time lies past the one key frame: reading key frames only gives stubs, so the
    // frames come from decoding up to each time.
    Library lib(1.5, 1000);
    generate_video_preview_frames(std::vector<std::string>{lib.clip.string()}, lib.hash, lib.root.path());
    auto frames = cached_preview_frames(lib.root.path(), lib.hash);
    ASSERT_TRUE(frames.has_value());
    // The presence of a file is not enough, since a stub would pass; each frame must hold a
    // picture. For 1.5 seconds the times run from 0.075 to about 1.256, all after the key frame at
    // the start.
    for (const auto& frame : *frames) EXPECT_TRUE(holds_webp_picture(frame)) << frame;
    EXPECT_FALSE(preview_frames_failed(lib.root.path(), lib.hash));
}

// An ffmpeg stand-in that writes the first seven of its eight outputs.
constexpr const char* kSevenFrames = R"([ "$1" = -version ] && exit 0
for a in "$@"; do
  case "$a" in file:*frame_7.webp) ;; file:*frame_*.webp) echo x > "${a#file:}" ;; esac
done
exit 0
)";

// The script reports success although frame 7 is missing, so the exit code alone must not decide.
// The seven files that were written are discarded and the failure is remembered.
TEST(VideoPreview, SevenFramesPublishNothing) {
    Library lib;
    fixtures::write_script(lib.media / "ffmpeg", kSevenFrames);
    MediaTools tools({.ffmpeg = (lib.media / "ffmpeg").string()});
    generate_video_preview_frames(std::vector<std::string>{lib.clip.string()}, lib.hash, lib.root.path(), tools);
    EXPECT_FALSE(cached_preview_frames(lib.root.path(), lib.hash).has_value());
    EXPECT_EQ(files_in(lib.root / "previews"), (std::vector<std::string>{lib.hash + ".failed"}));
}

TEST(VideoPreview, AtMostTwoGenerationsAndOnePerFolder) {
    Library lib;
    TempDir gate;
    // Holds each run until the gate opens, and marks that it started.
    fixtures::write_script(gate / "ffmpeg", "[ \"$1\" = -version ] && exit 0\n"
                                           "touch '" + gate.path().string() + "/started.'$$\n"
                                           "while [ ! -e '" + (gate / "open").string() + "' ]; do sleep 0.05; done\n"
                                           "exit 1\n");
    MediaTools tools({.ffmpeg = (gate / "ffmpeg").string()});
    tools.set_cuda_args_for_testing({});
    // Each run of the script leaves a file named with its own process id, so counting these files
    // counts the runs.
    auto started = [&] {
        auto names = files_in(gate.path());
        return std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("started."); });
    };
    // Two videos with different content, so two preview folders.
    auto second = lib.media / "second.mp4";
    ASSERT_TRUE(fixtures::make_clip(second, 160, 120, 3.0));
    auto second_hash = fast_file_hash(second).value();
    std::vector<std::string> one{lib.clip.string()}, two{second.string()};
    std::thread a([&] { generate_video_preview_frames(one, lib.hash, lib.root.path(), tools); });
    std::thread b([&] { generate_video_preview_frames(two, second_hash, lib.root.path(), tools); });
    // Waits at most 400 * 25 ms, or 10 seconds, until both runs are held at the gate. Only then
    // are both places known to be taken.
    for (int i = 0; i < 400 && started() < 2; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(started(), 2);
    // A third folder, and a folder already under way, are turned away at once.
    auto third = lib.media / "third.mp4";
    // Another size gives other content and so a third hash; what stops this one is the limit of
    // two, not a folder in use.
    ASSERT_TRUE(fixtures::make_clip(third, 128, 96, 3.0));
    generate_video_preview_frames(std::vector<std::string>{third.string()}, fast_file_hash(third).value(),
                                  lib.root.path(), tools);
    generate_video_preview_frames(one, lib.hash, lib.root.path(), tools);
    // Both calls ran on this thread and returned with the gate still closed, so they did not queue
    // up behind the running ones. The unchanged count shows that they started nothing.
    EXPECT_EQ(started(), 2);
    fixtures::write_file(gate / "open", "");
    // Opening the gate lets both scripts exit with an error. The threads must be joined before the
    // listing, since the failure marks are written on them. Either hash may sort first, hence the
    // min and max in the expected names.
    a.join();
    b.join();
    // Both runs failed: what is left are the two remembered failures, no frames.
    EXPECT_EQ(files_in(lib.root / "previews"), (std::vector<std::string>{std::min(lib.hash, second_hash) + ".failed",
                                                                         std::max(lib.hash, second_hash) + ".failed"}));
}

TEST(FileMatchesHash, FastHashThenWholeFileHash) {
    TempDir dir;
    fixtures::write_file(dir / "f", "some content");
    EXPECT_TRUE(file_matches_hash(dir / "f", fast_file_hash(dir / "f").value()));
    // A key may be either the fast hash or the hash of the whole file; the second is accepted as
    // well. A file that does not exist simply does not match.
    EXPECT_TRUE(file_matches_hash(dir / "f", full_file_hash(dir / "f").value()));
    EXPECT_FALSE(file_matches_hash(dir / "f", "0000000000000000"));
    EXPECT_FALSE(file_matches_hash(dir / "missing", "0000000000000000"));
}

}  // namespace
}  // namespace mirrowdale::services
