// Time to the first playable HLS segment of a 1080p H.264 clip: the transcode service (probe,
// loudness scan when the clip has audio, ffmpeg, readiness polling) against plain ffmpeg started
// with the same arguments and watched for the same first segment, in the same run.
//
// Each round starts the service twice on each clip: first on a clip it has not seen (the clip's
// modification time is moved, as an edit of the file would), then at once again on the same clip,
// as a seek in the player does.  Plain ffmpeg runs between them.  A third clip, loud enough to be
// attenuated, is started cold only.
//
//   bench_hls_first_segment [runs]      (default 5)
//
// Prints a table of the median and the best of the runs, in milliseconds, and the ratios of the
// medians to plain ffmpeg's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "services/transcode/in_process_probe.hpp"
#include "services/transcode/manager.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/subprocess.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `audio`: a lavfi audio source, or empty for a clip without audio.
void make_clip(const fs::path& path, const std::string& audio) {
    util::RunOptions make;
    make.spawn.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=20"};
    if (!audio.empty()) make.spawn.argv.insert(make.spawn.argv.end(), {"-f", "lavfi", "-i", audio, "-c:a", "aac"});
    make.spawn.argv.insert(make.spawn.argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                                   "-shortest", path.string()});
    auto made = util::run(make);
    if (!made || !made->success()) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        std::exit(1);
    }
}

// Makes the clip look edited, so that nothing known about it may be reused.
void touch(const fs::path& clip) { fs::last_write_time(clip, fs::file_time_type::clock::now()); }

double service_run(util::Runtime& runtime, services::transcode::TranscodeManager& manager, const fs::path& clip) {
    const auto start = Clock::now();
    auto started =
        asio::co_spawn(runtime.executor(), manager.start_hls_transcode(clip, 0, {}, true), asio::use_future).get();
    const double took = ms_since(start);
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        std::exit(1);
    }
    manager.stop_all_streams();
    return took;
}

// The same ffmpeg command, timed from its start to a first segment over 1000 bytes.
double plain_run(const fs::path& clip, const fs::path& out, std::optional<double> gain = std::nullopt) {
    fs::remove_all(out);
    fs::create_directories(out);
    auto probe = services::transcode::probe_video(clip);
    auto args = services::transcode::build_ffmpeg_args(clip, out, {}, 0, gain, true, probe, {});
    const auto start = Clock::now();
    util::SpawnOptions spawn;
    spawn.argv = args;
    auto child = util::spawn(spawn);
    if (!child) std::exit(1);
    std::error_code ec;
    while (!(fs::exists(out / "playlist.m3u8", ec) && fs::file_size(out / "segment_0.ts", ec) > 1000 && !ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double took = ms_since(start);
    child->kill_group();
    return took;
}

struct Row {
    const char* name;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testing::TempDir dir("mirrowdale-bench-hls");
    const fs::path with_audio = dir / "clip_audio.mp4";
    const fs::path silent = dir / "clip_silent.mp4";
    const fs::path loud = dir / "clip_loud.mp4";
    // The sine source peaks near -18 dB (no attenuation); the loud one near full scale, so the
    // transcode attenuates it.
    make_clip(with_audio, "sine=f=440:d=20");
    make_clip(silent, "");
    make_clip(loud, "aevalsrc=0.99*sin(2*PI*440*t):s=48000:d=20");
    const auto loud_gain = services::transcode::detect_max_volume(loud);
    if (!services::transcode::audible_gain(loud_gain)) {
        std::fprintf(stderr, "the loud clip needs no attenuation\n");
        return 1;
    }

    // The application loads the in-process probe once it is up, before the first play.
    const bool in_process = services::transcode::preload_media_probe();
    util::Runtime runtime(2);
    runtime.start();
    services::transcode::TranscodeManager manager({{}, services::transcode::HwCaps{}, dir.path()});
    std::vector<Row> rows{{"service, audio (with loudness scan)", {}}, {"service, audio, same clip again (a seek)", {}},
                          {"plain ffmpeg, same args, audio", {}},      {"service, no audio (no loudness scan)", {}},
                          {"service, no audio, same clip again", {}},  {"plain ffmpeg, same args, no audio", {}},
                          {"service, loud audio (attenuated)", {}},    {"plain ffmpeg, same args, loud audio", {}}};
    for (int i = 0; i < runs; ++i) {
        touch(with_audio);
        rows[0].times.push_back(service_run(runtime, manager, with_audio));
        rows[2].times.push_back(plain_run(with_audio, dir / "plain"));
        rows[1].times.push_back(service_run(runtime, manager, with_audio));
        touch(silent);
        rows[3].times.push_back(service_run(runtime, manager, silent));
        rows[5].times.push_back(plain_run(silent, dir / "plain"));
        rows[4].times.push_back(service_run(runtime, manager, silent));
        touch(loud);
        rows[6].times.push_back(service_run(runtime, manager, loud));
        rows[7].times.push_back(plain_run(loud, dir / "plain", loud_gain));
    }
    runtime.stop();
    std::printf("first playable segment of a 1080p H.264 clip, %d runs (ms), probed %s\n", runs,
                in_process ? "in the process" : "by ffprobe (no probe module)");
    std::printf("%-42s %10s %10s\n", "", "median", "best");
    std::vector<double> medians;
    for (auto& row : rows) {
        std::sort(row.times.begin(), row.times.end());
        medians.push_back(row.times[row.times.size() / 2]);
        std::printf("%-42s %10.0f %10.0f\n", row.name, medians.back(), row.times.front());
    }
    std::printf(
        "ratio to plain ffmpeg (medians): audio %.2f, audio again %.2f, no audio %.2f, no audio again %.2f, loud audio "
        "%.2f\n",
        medians[0] / medians[2], medians[1] / medians[2], medians[3] / medians[5], medians[4] / medians[5],
        medians[6] / medians[7]);
}
