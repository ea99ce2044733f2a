/*
 * Runs the pass that turns a list of pending images into thumbnail files, and checks both the
 * files it leaves and the events it sends. A shared fixture supplies a temporary folder, an event
 * bus and a subscriber that is in place before a pass starts. A test builds items, hands them to a
 * ThumbnailPhase, runs one or more workers on it, then drains the subscriber and compares the
 * result with the disk. Draining consumes events, so what one call returns is not seen by the
 * next. Two tests also run a second thread, to stop the pass midway or to change a clip under it.
 */
#include "services/media/thumbnail_phase.hpp"

#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "services/media/image_decoding.hpp"
#include "services/library_fixture.hpp"
#include "services/media/thumbnails.hpp"

namespace mirrowdale::services {
namespace {

using util::Received;
using util::Subscriber;

namespace fs = std::filesystem;

class ThumbnailPhaseTest : public ::testing::Test {
protected:
    // The temporary directory is a member and so exists before this runs; the thumbnail folder
    // inside it still has to be created.
    void SetUp() override { fs::create_directories(folder); }

    // `count` pictures, of which those listed in `broken` hold bytes no decoder reads.
    std::vector<PendingThumbnail> pictures(int count, std::vector<int> broken = {}) {
        std::vector<PendingThumbnail> items;
        for (int i = 0; i < count; ++i) {
            fs::path p = tmp / ("p" + std::to_string(i) + ".png");
            bool bad = std::find(broken.begin(), broken.end(), i) != broken.end();
            if (bad) {
                fixtures::write_file(p, "not a picture");
            } else {
                // Widths start at 100 and the height stays 80, so these pictures are wider than
                // tall and their thumbnails come out 400 wide. The varying width also gives the
                // files different content.
                EXPECT_TRUE(fixtures::make_picture(p, "testsrc=size=" + std::to_string(100 + i) + "x80"));
            }
            // Ids start at 100 and hashes are 16 hex digits: picture 4 gets id 104 and hash
            // 0000000000abc004. The hash is made up, not computed from the file, and later names
            // the thumbnail.
            items.push_back({100 + i, fmt::format("{:016x}", 0xabc000 + i), p.string()});
        }
        return items;
    }

    // Drains the subscriber without waiting and stops at the first result that is not a frame.
    // Events sent later are picked up by another call, so a full list needs the workers to have
    // finished first.
    std::vector<fixtures::Event> events() {
        std::vector<fixtures::Event> out;
        for (;;) {
            auto got = subscriber.try_receive();
            if (got.kind != Received::Kind::Frame) break;
            // Six characters in front of the JSON and two behind it are framing, hence a length of
            // size - 8.
            auto body = util::parse_json(got.frame->substr(6, got.frame->size() - 8));
            out.push_back({(*body)["type"].get<std::string>(), (*body)["data"]});
        }
        return out;
    }

    static std::vector<std::size_t> progress(const std::vector<fixtures::Event>& sent) {
        std::vector<std::size_t> out;
        for (const auto& e : sent) {
            if (e.type == "task_progress") out.push_back(e.data["processed"].get<std::size_t>());
        }
        // Several workers may send their progress events out of order, so the counts are sorted
        // before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    mirrowdale::testing::TempDir tmp{"mirrowdale-thumbnail-phase"};
    fs::path folder = tmp / "thumbnails";
    EventBus bus;
    // Declared after the bus because it is built from it. Subscribing here, before the test body,
    // means no event of a pass is missed.
    Subscriber subscriber = bus.library_events.subscribe();
};

TEST_F(ThumbnailPhaseTest, WritesEachThumbnailAndReportsProgress) {
    auto items = pictures(12, {4});
    ThumbnailPhase phase(items, folder, 3, "lib-1", bus, {});
    run_thumbnail_workers(phase, 4);

    auto sent = events();
    // Progress goes out after every fifth image and at the end: 12 images give 5, 10 and 12. The
    // broken picture counts as processed too.
    EXPECT_EQ(progress(sent), (std::vector<std::size_t>{5, 10, 12}));
    std::map<std::int64_t, bool> ready;
    for (const auto& e : sent) {
        if (e.type == "image_updated") ready[e.data["image_id"].get<std::int64_t>()] = e.data["thumbnail_ready"].get<bool>();
        if (e.type == "task_progress" && e.data["processed"] == 12) {
            EXPECT_EQ(util::to_compact(e.data),
                      R"({"directory_id":3,"library_id":"lib-1","phase":"thumbnails","processed":12,)"
                      R"("task_type":"complete_directory_imports","total":12})");
        }
    }
    // Looking up a missing id in the map below would insert false, which is also the value
    // expected for the broken picture. Checking the size first makes sure all twelve updates
    // really came.
    ASSERT_EQ(ready.size(), 12u);
    for (const auto& item : items) {
        bool decodable = item.image_id != 104;
        EXPECT_EQ(ready[item.image_id], decodable) << item.image_id;
        auto dims = read_image_dimensions(folder / thumbnail_file_name(item.file_hash));
        EXPECT_EQ(dims.has_value(), decodable);
        if (dims) {
            EXPECT_EQ(dims->first, 400u);
        }
    }
}

// Five is both a multiple of five and the total, yet it must be reported once. There are also more
// workers than images, so some find nothing to do. The first drain empties the subscriber, so the
// last check sees just the empty pass.
TEST_F(ThumbnailPhaseTest, FiveImagesSendOneProgressEventAndNoneSendNothing) {
    auto items = pictures(5);
    ThumbnailPhase phase(items, folder, 3, "lib-1", bus, {});
    run_thumbnail_workers(phase, 8);
    EXPECT_EQ(progress(events()), (std::vector<std::size_t>{5}));

    ThumbnailPhase empty(std::span<const PendingThumbnail>{}, folder, 3, "lib-1", bus, {});
    run_thumbnail_workers(empty, 8);
    EXPECT_TRUE(events().empty());
}

// A stop lets the thread finish the image in hand and take no other.
TEST_F(ThumbnailPhaseTest, StopsWithoutReachingTheTotal) {
    fs::path slow = tmp / "slow-ffmpeg";
    fixtures::write_script(slow, "[ \"$1\" = -version ] && exit 0\nsleep 0.2\nexit 1\n");
    MediaTools tools(MediaToolSettings{.ffmpeg = slow.string(), .ffprobe = slow.string()});
    std::vector<PendingThumbnail> items;
    for (int i = 0; i < 12; ++i) items.push_back({i, fmt::format("{:016x}", i), (tmp / fmt::format("v{}.mp4", i)).string()});

    std::stop_source stop;
    ThumbnailPhase phase(items, folder, 3, "lib-1", bus, stop.get_token(), tools);
    // One thread works through the items in turn, so at most one image is in hand when the stop
    // arrives.
    std::jthread worker([&] { run_thumbnail_phase(phase); });
    std::vector<fixtures::Event> sent;
    auto updates = [&] { return std::count_if(sent.begin(), sent.end(), [](auto& e) { return e.type == "image_updated"; }); };
    // Six updates lie past the progress event at 5 and well short of the one at 10, which is why
    // the list checked at the end is exactly {5}.
    while (updates() < 6) {
        auto more = events();
        sent.insert(sent.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
    // Joining before the last drain lets the image in hand send its update; without it the two
    // counts below could differ by one.
    worker.join();
    auto rest = events();
    sent.insert(sent.end(), rest.begin(), rest.end());

    EXPECT_LT(phase.processed.load(), 12u);
    EXPECT_EQ(static_cast<std::size_t>(updates()), phase.processed.load());
    EXPECT_EQ(progress(sent), (std::vector<std::size_t>{5}));
}

// A clip still being written when the pass reaches it gives no frame; once the writer is done and
// the file has been left alone, the pass tries again and the clip gets its thumbnail, with no
// failure remembered for it.
TEST_F(ThumbnailPhaseTest, AClipStillBeingWrittenIsTriedAgainOnceItStopsChanging) {
    const fs::path whole = tmp / "whole.mp4", clip = tmp / "clip.mp4";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=2 "
                                      "-pix_fmt yuv420p '{}' </dev/null",
                                      whole.string())
                              .c_str()),
              0);
    const std::string bytes = fixtures::read_file(whole);
    // The index of an MP4 comes last: the first third holds no frame anyone can find.
    fixtures::write_file(clip, bytes.substr(0, bytes.size() / 3));
    // Twelve touches 200 ms apart keep the modification time moving for about 2.4 seconds while
    // the content stays cut off. Only then are the full bytes written.
    std::jthread writer([&] {
        // Still growing for a while, then finished.
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            fs::last_write_time(clip, fs::file_time_type::clock::now());
        }
        fixtures::write_file(clip, bytes);
    });
    std::vector<PendingThumbnail> items{{7, "00000000000c11b0", clip.string()}};
    ThumbnailPhase phase(items, folder, 3, "lib-1", bus, {});
    // The quiet time is longer than the 200 ms between touches, so the clip does not look settled
    // while the writer is still in its loop.
    phase.quiet = std::chrono::milliseconds(1000);
    run_thumbnail_workers(phase, 1);
    writer.join();

    EXPECT_TRUE(thumbnail_exists(folder / thumbnail_file_name(items[0].file_hash)));
    EXPECT_FALSE(fs::exists(tmp / "thumbnail_failures" / items[0].file_hash));
    // A later event overwrites an earlier one, so an update sent before the retry does not decide
    // the result.
    bool ready = false;
    for (const auto& e : events())
        if (e.type == "image_updated") ready = e.data["thumbnail_ready"].get<bool>();
    EXPECT_TRUE(ready) << "the last word on the clip is that its thumbnail is there";
}

}  // namespace
}  // namespace mirrowdale::services
