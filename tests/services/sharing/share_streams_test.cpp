// The cache of remuxed share streams with real ffmpeg on lavfi clips: it never holds more streams
// or bytes than its bounds, counting the remuxes that wait or run, refuses what finished streams
// cannot make way for, runs no more remuxes at once than its lane allows, and what earlier runs
// left in it is gone once the application state is built again.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/media_fixtures.hpp"
#include "services/sharing/remux_gate.hpp"
#include "services/sharing/share_streams.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Noise that no encoder can shrink, so that the remux of a clip is as large as the clip: about
// 1.4 MB a second.
void make_noise_clip(const fs::path& out, int seconds) {
    auto cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'nullsrc=size=160x120:rate=25:duration={},geq=random(1)*255:128:128' "
        "-c:v libx264 -qp 0 -pix_fmt yuv420p '{}' </dev/null",
        seconds, out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// `count` copies of one clip under names of their own: each is a file of its own to the cache.
std::vector<fs::path> copies(const fs::path& clip, int count) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(clip.parent_path() / fmt::format("copy {}{}", i, clip.extension().string()));
        fs::copy_file(clip, paths.back(), fs::copy_options::overwrite_existing);
    }
    return paths;
}

bool settled(const std::shared_ptr<ShareStream>& stream) {
    for (int i = 0; i < 1500 && stream->state() == ShareStream::State::Running; ++i) std::this_thread::sleep_for(20ms);
    return stream->state() != ShareStream::State::Running;
}

// The most stream folders and bytes the cache held on disk while it was watched.
class CacheWatch {
public:
    explicit CacheWatch(fs::path root) : root_(std::move(root)), thread_([this] { watch(); }) {}
    ~CacheWatch() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t most_streams() const { return most_streams_; }
    std::uintmax_t most_bytes() const { return most_bytes_; }

private:
    void watch() {
        while (!done_) {
            std::size_t streams = 0;
            std::uintmax_t bytes = 0;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code kind;
                if (it.depth() == 1 && it->is_directory(kind)) ++streams;
                if (it->is_regular_file(kind)) bytes += it->file_size(kind);
            }
            most_streams_ = std::max<std::size_t>(most_streams_, streams);
            most_bytes_ = std::max<std::uintmax_t>(most_bytes_, bytes);
            std::this_thread::sleep_for(2ms);
        }
    }

    fs::path root_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> most_streams_{0};
    std::atomic<std::uintmax_t> most_bytes_{0};
    std::thread thread_;
};

// Streams whose remuxes wait or run cannot make way: the cache refuses new ones instead of
// growing past its count, and the lane runs two remuxes while the third waits in line.
TEST(ShareStreamCache, RemuxesThatWaitOrRunCountAgainstTheStreamBound) {
    testing::TempDir dir;
    ASSERT_TRUE(fixtures::make_clip(dir / "clip.mp4", 160, 120, 1.0));
    const auto clips = copies(dir / "clip.mp4", 5);
    testing::RemuxGate gate;
    gate.hold();
    ShareStreams streams({.root = dir / "cache", .max_streams = 3, .ffmpeg = gate.program()});
    CacheWatch watch(dir / "cache");

    std::vector<std::shared_ptr<ShareStream>> admitted;
    for (const auto& clip : clips) admitted.push_back(streams.acquire(clip));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted[i]) << i;
    EXPECT_FALSE(admitted[3]);
    EXPECT_FALSE(admitted[4]);
    ASSERT_TRUE(gate.wait_started(kShareRemuxesAtOnce));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gate.started(), kShareRemuxesAtOnce);

    gate.release();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(settled(admitted[i])) << i;
        EXPECT_EQ(admitted[i]->state(), ShareStream::State::Ready) << admitted[i]->error();
    }
    // Finished streams make way, the least recently used first.
    EXPECT_EQ(streams.acquire(clips[0]), admitted[0]);
    for (int i : {3, 4}) {
        auto stream = streams.acquire(clips[i]);
        ASSERT_TRUE(stream) << i;
        ASSERT_TRUE(settled(stream)) << i;
        EXPECT_EQ(stream->state(), ShareStream::State::Ready) << stream->error();
    }
    EXPECT_TRUE(streams.find(clips[0]));
    EXPECT_FALSE(streams.find(clips[1]));
    EXPECT_FALSE(streams.find(clips[2]));
    EXPECT_FALSE(fs::exists(admitted[1]->folder()));
    watch.stop();
    EXPECT_EQ(watch.most_streams(), 3u);
}

// A remux counts with the room it may fill until it has finished, then with what it wrote.
TEST(ShareStreamCache, NeverHoldsMoreBytesThanItsBudget) {
    testing::TempDir dir;
    make_noise_clip(dir / "noise.mp4", 2);
    make_noise_clip(dir / "long noise.mp4", 8);
    const auto clips = copies(dir / "noise.mp4", 3);
    const auto size = fs::file_size(clips[0]);
    // Two streams fit while they are remuxed; two finished ones and a third's room do not.
    const std::uintmax_t budget = 2 * share_remux_room(size) + size / 2;
    ASSERT_LE(size + share_remux_room(size), budget);
    ASSERT_GT(2 * size + share_remux_room(size), budget);
    ASSERT_GT(share_remux_room(fs::file_size(dir / "long noise.mp4")), budget);
    ShareStreams streams({.root = dir / "cache", .max_bytes = budget});
    CacheWatch watch(dir / "cache");

    auto first = streams.acquire(clips[0]);
    auto second = streams.acquire(clips[1]);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(streams.acquire(clips[2]));
    ASSERT_TRUE(settled(first) && settled(second));
    EXPECT_EQ(second->state(), ShareStream::State::Ready) << second->error();
    auto third = streams.acquire(clips[2]);
    ASSERT_TRUE(third);
    ASSERT_TRUE(settled(third));
    EXPECT_EQ(third->state(), ShareStream::State::Ready) << third->error();
    EXPECT_FALSE(streams.find(clips[0]));
    EXPECT_FALSE(fs::exists(first->folder()));
    // A file too large for the whole budget is refused, and removes nothing on its way out.
    EXPECT_FALSE(streams.acquire(dir / "long noise.mp4"));
    EXPECT_TRUE(streams.find(clips[1]) && streams.find(clips[2]));
    watch.stop();
    EXPECT_LE(watch.most_bytes(), budget);
    EXPECT_GT(watch.most_bytes(), 2 * size);

    // Nor does a stream start that would leave the file system less free space than the margin.
    ShareStreams cramped(
        {.root = dir / "cramped", .free_space_margin = std::numeric_limits<std::uintmax_t>::max() / 4});
    EXPECT_FALSE(cramped.acquire(clips[0]));
    EXPECT_TRUE(fs::is_empty(dir / "cramped"));
}

// A process that ended without removing its streams (killed, crashed) leaves its folder of the
// cache behind; a process of the same data folder that still runs keeps its own.
TEST(ShareStreamCache, LeftoversOfEarlierRunsGoAtStart) {
    testing::TempDir dir;
    const fs::path cache = dir / kShareStreamCacheFolder;
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::vector<fs::path> leftovers = {
        cache / std::to_string(ended) / "1" / kShareSegmentName,
        // An earlier run that had this process's id.
        cache / std::to_string(::getpid()) / "4" / kSharePlaylistName,
        cache / "stray",
    };
    const fs::path running = cache / std::to_string(::getppid()) / "2" / kShareSegmentName;
    for (const auto& file : leftovers) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "left behind";
    }
    fs::create_directories(running.parent_path());
    std::ofstream(running) << "still in use";

    auto state = state::new_app_state(dir.path(), 0);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(fs::exists(cache / std::to_string(ended)));
    EXPECT_FALSE(fs::exists(leftovers[1].parent_path()));
    EXPECT_FALSE(fs::exists(leftovers[2]));
    EXPECT_TRUE(fs::exists(running));
}

}  // namespace
}  // namespace mirrowdale::services::sharing
