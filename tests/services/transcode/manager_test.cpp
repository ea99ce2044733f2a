// HLS transcode sessions with the real ffmpeg on lavfi clips: a start gives a playable stream, a
// newer start or a stop of all streams overtakes one that is still waiting and leaves nothing
// behind, a GPU path that fails falls back to the CPU once, and shutdown refuses new starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "services/transcode/manager.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Started = std::expected<TranscodeStart, std::string>;

// The clips are made once for the whole suite and only read by the tests; the temp root, the
// runtime and the manager are new for each test. A test that has to change a clip works on a copy,
// as the later ones still need it as it was made.
class Transcodes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips = new testing::TempDir("mirrowdale-clips");
        make_clip(clip(), "testsrc2=s=640x360:r=30:d=6", true);
        make_clip(silent_clip(), "testsrc2=s=320x240:r=30:d=6", false);
        // Peaks at -0.1 dB: the scan asks for an attenuation of 1.9 dB.
        util::RunOptions loud;
        // Full scale times 0.99 is 20*log10(0.99) = -0.09 dB, which volumedetect prints as -0.1.
        // The audio is kept as PCM in Matroska because a lossy codec could shift that peak, and
        // the tests expect exactly volume=-1.9dB, which brings it to -2.0 dB.
        loud.spawn.argv = {"ffmpeg",
                           "-v",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=s=320x240:r=30:d=6",
                           "-f",
                           "lavfi",
                           "-i",
                           "aevalsrc=0.99*sin(2*PI*440*t):s=48000:d=6",
                           "-c:v",
                           "libx264",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "pcm_s16le",
                           "-shortest",
                           loud_clip().string()};
        ASSERT_TRUE(util::run(loud)->success());
    }
    static void TearDownTestSuite() { delete clips; }
    static fs::path clip() { return clips->path() / "clip.mp4"; }
    static fs::path silent_clip() { return clips->path() / "silent.mp4"; }
    static fs::path loud_clip() { return clips->path() / "loud.mkv"; }
    static void make_clip(const fs::path& path, const char* video, bool audio) {
        util::RunOptions make;
        make.spawn.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", video};
        // The codec option may be added here because it follows the last input, so ffmpeg applies
        // it to the output file. Without this block the clip has no audio stream at all, rather
        // than a silent one.
        if (audio) make.spawn.argv.insert(make.spawn.argv.end(), {"-f", "lavfi", "-i", "sine=d=6", "-c:a", "aac"});
        make.spawn.argv.insert(make.spawn.argv.end(),
                               {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-shortest", path.string()});
        ASSERT_TRUE(util::run(make)->success());
    }

    // The runtime must be running before start() spawns on it, or the future would never become
    // ready.
    void SetUp() override { runtime.start(); }
    void TearDown() override { runtime.stop(); }

    // Builds the test's manager with the given tools and hardware flags, its stream folders under
    // the temp root. A second call in the same test destroys the manager before it, so a reference
    // from an earlier call is dead from then on and its starts must be finished.
    TranscodeManager& manager(Tools tools = {}, HwCaps caps = {}) {
        managed.emplace(ManagerOptions{std::move(tools), caps, temp.path()});
        return *managed;
    }
    // Runs the start on the runtime's threads and returns at once. A test that calls get()
    // straight away waits for the result; one that keeps the future can overtake the start, or
    // shut the manager down, while it is still waiting.
    std::future<Started> start(TranscodeManager& m, fs::path input, TranscodeOptions options = {}) {
        return asio::co_spawn(runtime.executor(), m.start_hls_transcode(std::move(input), 0, std::move(options), true),
                              asio::use_future);
    }
    std::string script(std::string_view name, std::string_view body) {
        const fs::path path = temp.path() / std::string(name);
        // The stream is a temporary, closed at the end of this statement. Linux refuses to execute
        // a file that is still open for writing, and a new file has no execute permission until
        // the next line gives it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    // Stream folders left in the temp root.
    std::size_t folders() {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(temp.path()))
            n += entry.is_directory() && entry.path().filename().string().starts_with("transcode_");
        // Scripts, copied clips and call logs share the temp root, so only directories with the
        // stream prefix count. The whole condition is added as 0 or 1.
        return n;
    }

    static inline testing::TempDir* clips = nullptr;
    testing::TempDir temp{"mirrowdale-hls"};
    util::Runtime runtime{2};
    // Declared last, so it is destroyed first, while the runtime object and the temp root still
    // exist.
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
    // The output directory lies inside the stream's own folder, so it is the parent that must be
    // closed to other users. The mask drops the file type bits: a directory's mode 040700 becomes
    // 0700.
    ASSERT_EQ(::stat(dir->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(dir->parent_path().filename().string().starts_with("transcode_" + started->stream_id.substr(0, 8)));

    // An unknown id must leave the running session alone; only the stream's own id ends it and
    // removes its folder.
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
// Goes through /proc and reads each process's stat line, which looks like "123 (ffmpeg) S 100
// ...": the name in parentheses, then the state and the parent's pid. Only direct children are
// counted; a grandchild has another parent pid.
Children children_named(std::string_view name) {
    Children n;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes have no such file, and a process may end between
        // the listing and the read. Both are passed over.
        if (!std::getline(in, line)) continue;
        // A process name may itself hold spaces or parentheses, so it reaches to the last closing
        // one. Splitting the line at blanks would put the state and the parent in the wrong place
        // for such a name.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        int ppid = 0;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid != ::getpid() || line.substr(open + 1, close - open - 1) != name) continue;
        // State Z is a zombie: the process has exited, but its parent has not yet collected its
        // status.
        ++(state == 'Z' ? n.ended : n.running);
    }
    return n;
}

TEST_F(Transcodes, AnFfmpegThatEndsByItselfIsReapedWhileItsStreamStaysServed) {
    auto& m = manager();
    Started started = start(m, silent_clip()).get();
    ASSERT_TRUE(started) << started.error();
    const fs::path playlist = *m.output_dir(started->stream_id) / "playlist.m3u8";
    // One deadline serves both waits below, so the test gives up after about a minute however the
    // time is split.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto ended = [&] {
        std::ifstream in(playlist);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("#EXT-X-ENDLIST") != std::string::npos;
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ended()) << "ffmpeg wrote the whole clip";
    // The playlist's last line comes a moment before ffmpeg exits; then it is waited for at once.
    auto left = children_named("ffmpeg");
    // A zombie may show up for a moment even when all is well, so one look is not enough. The loop
    // goes on until neither kind is left, and the checks after it tell which kind stayed if the
    // time ran out.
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
    // The third option asks for the remux. The segments are then fragmented MP4, which a player
    // can only decode together with the init.mp4 checked below.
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
    // Gives the first start time to get under way, so that the second overtakes one that is really
    // waiting.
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
    // The first stream was complete and registered, not waiting, so no start reports an error
    // here. It just loses its id and its folder, and the one folder left belongs to the second.
    EXPECT_FALSE(m.output_dir(first->stream_id));
    EXPECT_TRUE(m.output_dir(second->stream_id));
    EXPECT_EQ(folders(), 1u);
}

TEST_F(Transcodes, FailuresOfFfmpegItself) {
    auto& missing = manager(Tools{(temp.path() / "no-ffmpeg").string(), "ffprobe"});
    Started spawn_failed = start(missing, silent_clip()).get();
    ASSERT_FALSE(spawn_failed);
    EXPECT_TRUE(spawn_failed.error().starts_with("Failed to spawn FFmpeg: ")) << spawn_failed.error();

    // This ffmpeg does start, but it ends without a playlist, which must be reported as an early
    // exit and not as a failed spawn.
    auto& failing = manager(Tools{script("ffmpeg", "exit 1"), "ffprobe"});
    EXPECT_EQ(start(failing, silent_clip()).get().error(), "FFmpeg exited early");
    EXPECT_EQ(folders(), 0u);

    auto& m = manager();
    // The bitrate is refused by its text, and the error repeats it. This manager has the real
    // tools, so a working ffmpeg does not hide a bad option.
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
    // With a script that always fails, a fallback that could repeat would never let this get()
    // return.
    EXPECT_EQ(start(broken, silent_clip()).get().error(), "FFmpeg exited early");
}

TEST_F(Transcodes, AnUnchangedFileIsProbedOnceAndAChangedOneAgain) {
    const fs::path copy = temp.path() / "copy.mp4";
    fs::copy_file(clip(), copy);
    const fs::path calls = temp.path() / "ffprobe-calls";
    // The script adds one empty line to the log at each call before it becomes the real ffprobe,
    // so the number of newlines is the number of probes. Before the first call there is no log and
    // the count is 0.
    auto& m =
        manager(Tools{"ffmpeg", script("ffprobe", fmt::format("echo >> '{}'; exec ffprobe \"$@\"", calls.string()))});
    auto probes = [&] {
        std::ifstream in(calls);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    Started first = start(m, copy).get();
    ASSERT_TRUE(first) << first.error();
    const auto after_first = probes();
    // How many calls one start needs is left open. The later checks only compare with this count:
    // equal for a known file, greater for a changed one.
    EXPECT_GE(after_first, 1);
    // A seek starts again on the same file: what the first start learned still holds.
    Started again = start(m, copy).get();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(probes(), after_first);
    EXPECT_EQ(again->width, first->width);
    EXPECT_EQ(again->duration, first->duration);
    // An edited file is probed again.
    fs::last_write_time(copy, fs::last_write_time(copy) + 1s);
    // Only the modification time has moved, the content is the same, so the time alone must be
    // enough to make the manager probe again.
    Started edited = start(m, copy).get();
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_GT(probes(), after_first);
}

TEST_F(Transcodes, ALoudnessScanOfASilentClipDoesNotHoldTheStartUp) {
    // The scan starts beside the probe; this one would never end by itself.
    auto& m = manager(
        Tools{script("ffmpeg", "case \"$*\" in *volumedetect*) exec sleep 600;; esac; exec ffmpeg \"$@\""), "ffprobe"});
    auto started = start(m, silent_clip());
    // The limit is far below the scan's 600 seconds, so a start that waits for the scan fails here
    // instead of passing late.
    ASSERT_EQ(started.wait_for(120s), std::future_status::ready) << "the start waited for the scan";
    Started result = started.get();
    ASSERT_TRUE(result) << result.error();
    // The scan's script has become the sleep, so a running child of that name would be a scan left
    // behind after the start returned.
    EXPECT_EQ(children_named("sleep").running, 0u) << "the scan was stopped";
}

// The audio peak of a file as volumedetect measures it.
std::optional<double> peak_of(const fs::path& file) {
    util::RunOptions run;
    run.spawn.argv = {"ffmpeg", "-i", file.string(), "-vn", "-af", "volumedetect", "-f", "null", "-"};
    auto ran = util::run(run);
    if (!ran || !ran->success()) return std::nullopt;
    return parse_max_volume(ran->err);
}

// The "Starting FFmpeg" lines logged while it lives.
class StartLines {
public:
    StartLines() {
        id_ = util::log::add_observer([this](util::log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            // The search is case-sensitive, so a "Restarting FFmpeg" line is not also counted as a
            // start.
            if (message.find("Starting FFmpeg") != std::string_view::npos) starts_.emplace_back(message);
            if (message.find("Restarting FFmpeg") != std::string_view::npos) ++restarts_;
        });
    }
    ~StartLines() { util::log::remove_observer(id_); }
    // Hands over what has gathered and sets it back to nothing, so each call covers only the
    // starts since the one before.
    std::vector<std::string> take(int& restarts) {
        std::lock_guard lock(mutex_);
        restarts = std::exchange(restarts_, 0);
        return std::exchange(starts_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> starts_;
    int restarts_ = 0;
    int id_ = 0;
};

TEST_F(Transcodes, AnFfmpegBegunWhileTheScanRunsIsKeptOrRestartedWithTheAttenuation) {
    // The scan answers a second late, so ffmpeg is begun before its answer is known.
    auto& m = manager(
        Tools{script("ffmpeg", "case \"$*\" in *volumedetect*) sleep 1;; esac; exec ffmpeg \"$@\""), "ffprobe"});
    StartLines lines;
    int restarts = 0;
    auto first_segment = [&](const Started& started) { return *m.output_dir(started->stream_id) / "segment_0.ts"; };

    // Levels below are of the stream's stereo audio: a mono source is spread over both channels at
    // -3 dB.  A quiet source (-18 dB) needs no attenuation: the early ffmpeg is the stream's.
    Started quiet = start(m, clip()).get();
    ASSERT_TRUE(quiet) << quiet.error();
    auto starts = lines.take(restarts);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].find("volume="), std::string::npos);
    EXPECT_EQ(restarts, 0);
    // ffmpeg's sine source has an amplitude of 1/8, or -18 dB, and 3 dB less in stereo is -21. If
    // the peak cannot be read, the 0 put in its place is far outside the range and fails the
    // check.
    EXPECT_NEAR(peak_of(first_segment(quiet)).value_or(0), -21.0, 1.0);

    // A loud one: begun without, then started again with the attenuation, in an emptied folder.
    Started loud = start(m, loud_clip()).get();
    ASSERT_TRUE(loud) << loud.error();
    starts = lines.take(restarts);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].find("volume="), std::string::npos);
    EXPECT_NE(starts[1].find(" -af volume=-1.9dB "), std::string::npos) << starts[1];
    EXPECT_EQ(restarts, 1);
    const auto loud_peak = peak_of(first_segment(loud));
    ASSERT_TRUE(loud_peak);
    // This comes to -5.0 dB. Without the attenuation the peak would be near -3.1, well outside the
    // half decibel allowed, so the segment must come from the second ffmpeg.
    EXPECT_NEAR(*loud_peak, -0.1 - 1.9 - 3.0, 0.5);
    std::ifstream playlist(*m.output_dir(loud->stream_id) / "playlist.m3u8");
    const std::string listed(std::istreambuf_iterator<char>(playlist), {});
    EXPECT_TRUE(listed.starts_with("#EXTM3U")) << listed;
    // The first and the last mention are at the same place, so the segment is listed once. Entries
    // left by the ffmpeg that was stopped would show up as a second mention.
    EXPECT_EQ(listed.find("segment_0.ts"), listed.rfind("segment_0.ts")) << listed;

    // Started again on the known file, with the attenuation from the first: the same level.
    Started again = start(m, loud_clip()).get();
    ASSERT_TRUE(again) << again.error();
    starts = lines.take(restarts);
    // The scan script still takes a second, so a single start that already carries the volume
    // shows that the level was remembered and not measured again.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(" -af volume=-1.9dB "), std::string::npos) << starts[0];
    EXPECT_NEAR(peak_of(first_segment(again)).value_or(0), *loud_peak, 0.2);
}

TEST_F(Transcodes, AScanThatAnswersBeforeTheProbeHasFfmpegBegunOnceWithItsAttenuation) {
    // ffprobe answers two seconds late, long after the scan of the six-second clip.
    auto& m = manager(Tools{"ffmpeg", script("ffprobe", "sleep 2; exec ffprobe \"$@\"")});
    StartLines lines;
    int restarts = 0;
    Started loud = start(m, loud_clip()).get();
    ASSERT_TRUE(loud) << loud.error();
    auto starts = lines.take(restarts);
    // With the probe held back, the level is known before ffmpeg is begun. There is nothing to
    // correct later, so one start and no restart is expected.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(" -af volume=-1.9dB "), std::string::npos) << starts[0];
    EXPECT_EQ(restarts, 0);

    Started quiet = start(m, clip()).get();
    ASSERT_TRUE(quiet) << quiet.error();
    starts = lines.take(restarts);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].find("volume="), std::string::npos) << starts[0];
    EXPECT_EQ(restarts, 0);
}

TEST_F(Transcodes, AnFfmpegBegunWhileTheScanRunsEndsWithAStartThatIsOvertakenOrShutDown) {
    // A scan that never answers and an ffmpeg that never writes.
    auto& m = manager(
        Tools{script("ffmpeg", "case \"$*\" in *volumedetect*) exec sleep 600;; esac; exec sleep 30"), "ffprobe"});
    // Waits until exactly n sleeping children run, then looks once more for the answer. Both the
    // scan and the early ffmpeg turn into a sleep, so 2 means both are up and 0 means both are
    // gone.
    auto sleeping = [](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (children_named("sleep").running != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return children_named("sleep").running == n;
    };
    auto first = start(m, clip());
    ASSERT_TRUE(sleeping(2)) << "the scan and the early ffmpeg run";
    m.stop_all_streams();
    // Bounded, because a start that waited for its scan would otherwise hold the test for ten
    // minutes.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the overtaken start waited for its scan";
    EXPECT_EQ(first.get().error(), "Transcode start was superseded");
    EXPECT_TRUE(sleeping(0)) << "the scan and the early ffmpeg were stopped";
    EXPECT_EQ(folders(), 0u);

    auto second = start(m, clip());
    ASSERT_TRUE(sleeping(2));
    m.shutdown();
    // The same situation as before, but ended by a shutdown, which must be named as the reason
    // instead of a newer start.
    EXPECT_EQ(second.get().error(), "Application shutdown is in progress");
    EXPECT_TRUE(sleeping(0));
    EXPECT_EQ(folders(), 0u);
}

TEST_F(Transcodes, ShutdownEndsAWaitingStartAndRefusesNewOnes) {
    auto& m = manager(Tools{script("ffmpeg", "exec sleep 30"), "ffprobe"});
    auto waiting = start(m, silent_clip());
    std::this_thread::sleep_for(300ms);
    m.shutdown();
    // Caught while probing or while waiting for ffmpeg, depending on how far it got.
    EXPECT_THAT(waiting.get().error(),
                ::testing::AnyOf("Application shutdown is in progress", "Transcode start was superseded"));
    // The refusal lasts: a start made after the shutdown gets the same error and leaves no folder
    // either.
    EXPECT_EQ(start(m, silent_clip()).get().error(), "Application shutdown is in progress");
    EXPECT_EQ(folders(), 0u);
}

}  // namespace
}  // namespace mirrowdale::services::transcode
