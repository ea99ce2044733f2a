// HLS transcode sessions with the real ffmpeg on lavfi clips: a start gives a playable stream, a
// newer start or a stop of all streams overtakes one that is still waiting and leaves nothing
// behind, a GPU path that fails falls back to the CPU once, and shutdown refuses new starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "services/transcode/manager.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Started = std::expected<TranscodeStart, std::string>;

class Transcodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips = new testing::TempDir("mirrowdale-clips");
        make_clip(clip(), "testsrc2=s=640x360:r=30:d=6", true);
        make_clip(silent_clip(), "testsrc2=s=320x240:r=30:d=6", false);
    }
    static void TearDownTestSuite() { delete clips; }
    static fs::path clip() { return clips->path() / "clip.mp4"; }
    static fs::path silent_clip() { return clips->path() / "silent.mp4"; }
    static void make_clip(const fs::path& path, const char* video, bool audio) {
        util::RunOptions make;
        make.spawn.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", video};
        if (audio) make.spawn.argv.insert(make.spawn.argv.end(), {"-f", "lavfi", "-i", "sine=d=6", "-c:a", "aac"});
        make.spawn.argv.insert(make.spawn.argv.end(),
                               {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-shortest", path.string()});
        ASSERT_TRUE(util::run(make)->success());
    }

    void SetUp() override { runtime.start(); }
    void TearDown() override { runtime.stop(); }

    TranscodeManager& manager(Tools tools = {}, HwCaps caps = {}) {
        managed.emplace(ManagerOptions{std::move(tools), caps, temp.path()});
        return *managed;
    }
    std::future<Started> start(TranscodeManager& m, fs::path input, TranscodeOptions options = {}) {
        return asio::co_spawn(runtime.executor(), m.start_hls_transcode(std::move(input), 0, std::move(options), true),
                              asio::use_future);
    }
    std::string script(std::string_view name, std::string_view body) {
        const fs::path path = temp.path() / std::string(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    // Stream folders left in the temp root.
    std::size_t folders() {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(temp.path()))
            n += entry.is_directory() && entry.path().filename().string().starts_with("transcode_");
        return n;
    }

    static inline testing::TempDir* clips = nullptr;
    testing::TempDir temp{"mirrowdale-hls"};
    util::Runtime runtime{2};
    std::optional<TranscodeManager> managed;
};

TEST_F(Transcodes, StartGivesAPlaylistAndAFirstSegmentInAPrivateFolder) {
    auto& m = manager();
    Started started = start(m, clip()).get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->stream_url, fmt::format("/api/settings/transcode/stream/{}/playlist.m3u8", started->stream_id));
    EXPECT_EQ(started->width, 640u);
    EXPECT_NEAR(started->duration, 6.0, 0.1);
    auto dir = m.output_dir(started->stream_id);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::exists(*dir / "playlist.m3u8"));
    EXPECT_GT(fs::file_size(*dir / "segment_0.ts"), 1000u);
    struct stat info {};
    ASSERT_EQ(::stat(dir->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(dir->parent_path().filename().string().starts_with("transcode_" + started->stream_id.substr(0, 8)));

    m.stop_transcode_stream("not-a-stream");
    EXPECT_EQ(m.session_count(), 1u);
    m.stop_transcode_stream(started->stream_id);
    EXPECT_EQ(m.session_count(), 0u);
    EXPECT_FALSE(fs::exists(dir->parent_path()));
}

// Children of this process named `name`: those still running and those that have ended and not
// been waited for.
struct Children {
    std::size_t running = 0, ended = 0;
};
Children children_named(std::string_view name) {
    Children n;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        int ppid = 0;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid != ::getpid() || line.substr(open + 1, close - open - 1) != name) continue;
        ++(state == 'Z' ? n.ended : n.running);
    }
    return n;
}

TEST_F(Transcodes, AnFfmpegThatEndsByItselfIsReapedWhileItsStreamStaysServed) {
    auto& m = manager();
    Started started = start(m, silent_clip()).get();
    ASSERT_TRUE(started) << started.error();
    const fs::path playlist = *m.output_dir(started->stream_id) / "playlist.m3u8";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto ended = [&] {
        std::ifstream in(playlist);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("#EXT-X-ENDLIST") != std::string::npos;
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ended()) << "ffmpeg wrote the whole clip";
    // The playlist's last line comes a moment before ffmpeg exits; then it is waited for at once.
    auto left = children_named("ffmpeg");
    while ((left.running > 0 || left.ended > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        left = children_named("ffmpeg");
    }
    EXPECT_EQ(left.ended, 0u) << "the ended ffmpeg was waited for";
    EXPECT_EQ(left.running, 0u) << "ffmpeg ended by itself";
    EXPECT_TRUE(m.output_dir(started->stream_id)) << "the stream is still served";
    m.stop_transcode_stream(started->stream_id);
    EXPECT_EQ(m.session_count(), 0u);
}

TEST_F(Transcodes, RemuxOfAnH264SourceWritesFragmentedSegments) {
    auto& m = manager();
    Started started = start(m, clip(), {{}, {}, true}).get();
    ASSERT_TRUE(started) << started.error();
    auto dir = m.output_dir(started->stream_id);
    EXPECT_TRUE(fs::exists(*dir / "init.mp4"));
    EXPECT_GT(fs::file_size(*dir / "segment_0.m4s"), 1000u);
    EXPECT_TRUE(started->stream_url.ends_with("/playlist.m3u8"));
}

TEST_F(Transcodes, ANewerStartOrAStopOfAllOvertakesOneStillWaiting) {
    // This ffmpeg never writes anything, so a start waits until something overtakes it.
    auto& m = manager(Tools{script("ffmpeg", "exec sleep 30"), "ffprobe"});
    auto first = start(m, silent_clip());
    std::this_thread::sleep_for(300ms);
    auto second = start(m, silent_clip());
    EXPECT_EQ(first.get().error(), "Transcode start was superseded");
    std::this_thread::sleep_for(300ms);
    m.stop_all_streams();
    EXPECT_EQ(second.get().error(), "Transcode start was superseded");
    EXPECT_EQ(m.session_count(), 0u);
    EXPECT_EQ(folders(), 0u) << "every overtaken start removes its folder";
}

TEST_F(Transcodes, ASecondStartStopsTheRegisteredStream) {
    auto& m = manager();
    Started first = start(m, silent_clip()).get();
    ASSERT_TRUE(first) << first.error();
    Started second = start(m, silent_clip()).get();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(m.output_dir(first->stream_id));
    EXPECT_TRUE(m.output_dir(second->stream_id));
    EXPECT_EQ(folders(), 1u);
}

TEST_F(Transcodes, FailuresOfFfmpegItself) {
    auto& missing = manager(Tools{(temp.path() / "no-ffmpeg").string(), "ffprobe"});
    Started spawn_failed = start(missing, silent_clip()).get();
    ASSERT_FALSE(spawn_failed);
    EXPECT_TRUE(spawn_failed.error().starts_with("Failed to spawn FFmpeg: ")) << spawn_failed.error();

    auto& failing = manager(Tools{script("ffmpeg", "exit 1"), "ffprobe"});
    EXPECT_EQ(start(failing, silent_clip()).get().error(), "FFmpeg exited early");
    EXPECT_EQ(folders(), 0u);

    auto& m = manager();
    EXPECT_EQ(start(m, clip(), {{}, "5M; rm -rf", false}).get().error(), "Invalid video bitrate: 5M; rm -rf");
    EXPECT_EQ(start(m, "relative.mp4").get().error(), "The video path must be absolute");
}

TEST_F(Transcodes, AGpuPathThatFailsFallsBackToTheCpuOnce) {
    // An ffmpeg that offers NVENC but cannot use it, and works on the CPU path.
    const std::string ffmpeg = script("ffmpeg", "case \"$*\" in *h264_nvenc*) exit 1;; esac; exec ffmpeg \"$@\"");
    auto& m = manager(Tools{ffmpeg, "ffprobe"}, HwCaps{true, true, true});
    Started started = start(m, clip()).get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_GT(fs::file_size(*m.output_dir(started->stream_id) / "segment_0.ts"), 1000u);

    // An ffmpeg that fails on either path gives up after the one fallback.
    auto& broken = manager(Tools{script("ffmpeg-broken", "exit 1"), "ffprobe"}, HwCaps{true, true, true});
    EXPECT_EQ(start(broken, silent_clip()).get().error(), "FFmpeg exited early");
}

TEST_F(Transcodes, AnUnchangedFileIsProbedOnceAndAChangedOneAgain) {
    const fs::path copy = temp.path() / "copy.mp4";
    fs::copy_file(clip(), copy);
    const fs::path calls = temp.path() / "ffprobe-calls";
    auto& m =
        manager(Tools{"ffmpeg", script("ffprobe", fmt::format("echo >> '{}'; exec ffprobe \"$@\"", calls.string()))});
    auto probes = [&] {
        std::ifstream in(calls);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    Started first = start(m, copy).get();
    ASSERT_TRUE(first) << first.error();
    const auto after_first = probes();
    EXPECT_GE(after_first, 2);
    // A seek starts again on the same file: what the first start learned still holds.
    Started again = start(m, copy).get();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(probes(), after_first);
    EXPECT_EQ(again->width, first->width);
    EXPECT_EQ(again->duration, first->duration);
    // An edited file is probed again.
    fs::last_write_time(copy, fs::last_write_time(copy) + 1s);
    Started edited = start(m, copy).get();
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_GT(probes(), after_first);
}

TEST_F(Transcodes, ALoudnessScanOfASilentClipDoesNotHoldTheStartUp) {
    // The scan starts beside the probe; this one would never end by itself.
    auto& m = manager(
        Tools{script("ffmpeg", "case \"$*\" in *volumedetect*) exec sleep 600;; esac; exec ffmpeg \"$@\""), "ffprobe"});
    auto started = start(m, silent_clip());
    ASSERT_EQ(started.wait_for(120s), std::future_status::ready) << "the start waited for the scan";
    Started result = started.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(children_named("sleep").running, 0u) << "the scan was stopped";
}

TEST_F(Transcodes, ShutdownEndsAWaitingStartAndRefusesNewOnes) {
    auto& m = manager(Tools{script("ffmpeg", "exec sleep 30"), "ffprobe"});
    auto waiting = start(m, silent_clip());
    std::this_thread::sleep_for(300ms);
    m.shutdown();
    // Caught while probing or while waiting for ffmpeg, depending on how far it got.
    EXPECT_THAT(waiting.get().error(),
                ::testing::AnyOf("Application shutdown is in progress", "Transcode start was superseded"));
    EXPECT_EQ(start(m, silent_clip()).get().error(), "Application shutdown is in progress");
    EXPECT_EQ(folders(), 0u);
}

}  // namespace
}  // namespace mirrowdale::services::transcode
