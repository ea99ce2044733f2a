// The probe inside the process against the real ffprobe on lavfi clips and on files that are not
// media: the same text for the same entries, so the same reading.  The loudness scan inside the
// process against the real ffmpeg scan: the same loudest sample of what ffmpeg writes, so the same
// attenuation.  A probe or scan that is abandoned or out of time answers nothing; and a module that
// cannot be loaded says why.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "services/transcode/child_run.hpp"
#include "services/transcode/ffmpeg_command.hpp"
#include "services/transcode/in_process_probe.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FfprobeRun {
    bool success = false;
    std::string out;
};

FfprobeRun run_ffprobe(const fs::path& file, std::string entries =
                                                 "stream=codec_type,codec_name,width,height,duration,avg_frame_rate:"
                                                 "format=duration") {
    util::RunOptions run;
    run.spawn.argv = {"ffprobe", "-v", "error", "-show_entries", std::move(entries), "-of", "default", file.string()};
    auto ran = util::run(run);
    if (!ran) return {};
    return {ran->success(), ran->out};
}

// ffprobe's text without the sections it nests in the streams (side data) and without the
// transport streams' programs, which list the streams a second time.
std::string outermost_streams_and_format(std::string_view text) {
    std::string kept;
    int depth = 0;
    bool keeping = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const bool closes = line.starts_with("[/");
        const bool opens = !closes && line.starts_with('[');
        if (opens && depth++ == 0) keeping = line == "[STREAM]" || line == "[FORMAT]";
        if (keeping && depth == 1) kept.append(line).append("\n");
        if (closes && --depth == 0) keeping = false;
    }
    return kept;
}

// The "rotation=" lines of a text, in order.
std::vector<std::string> rotation_lines(std::string_view text) {
    std::vector<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with("rotation=")) found.emplace_back(line);
    }
    return found;
}

void make_probe_clip(const fs::path& path, std::vector<std::string> args) {
    util::RunOptions make;
    make.spawn.argv = {"ffmpeg", "-v", "error", "-y"};
    make.spawn.argv.insert(make.spawn.argv.end(), args.begin(), args.end());
    make.spawn.argv.push_back(path.string());
    auto made = util::run(make);
    ASSERT_TRUE(made && made->success()) << path << (made ? made->err : std::string());
}

class ProbeInProcess : public ::testing::Test {
protected:
    testing::TempDir dir{"mirrowdale-probe"};
};

TEST_F(ProbeInProcess, WritesWhatFfprobePrintsForTheSameEntries) {
    ASSERT_TRUE(preload_media_probe()) << "the probe module is built beside the test programs";
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30000/1001:d=2"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=f=440:d=2"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b, std::vector<std::string> tail) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    std::ofstream(dir / "cues.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
    struct Clip {
        const char* name;
        std::vector<std::string> args;  // empty: the file is written otherwise
    };
    const Clip clips[] = {
        {"with_audio.mp4", with(video, tone, {"-c:v", "libx264", "-c:a", "aac", "-shortest"})},
        {"silent.mp4", with(video, {}, {"-c:v", "libx264"})},
        // Matroska keeps no stream durations; the container's duration stands in.
        {"no_stream_durations.mkv", with(video, tone, {"-c:v", "libx264", "-c:a", "pcm_s16le", "-shortest"})},
        // A transport stream: ffprobe lists the streams again in a program section.
        {"programs.ts", with(video, tone, {"-c:v", "libx264", "-c:a", "aac", "-shortest"})},
        // A phone's rotation is side data, a section ffprobe nests inside the video stream (the
        // tag is written as a display matrix when the stream is copied, not when it is encoded).
        {"rotated.mp4", {}},
        {"audio_only.m4a", with(tone, {}, {"-c:a", "aac"})},
        {"subtitled.mkv", with(video, {"-i", (dir / "cues.srt").string()},
                               {"-map", "0", "-map", "1", "-c:v", "libx264", "-c:s", "srt"})},
        {"not_media.mp4", {}},
        {"missing.mp4", {}},
    };
    std::ofstream(dir / "not_media.mp4") << "plain text";
    make_probe_clip(dir / "upright.mp4", with(video, {}, {"-c:v", "libx264"}));
    make_probe_clip(dir / "rotated.mp4",
                    {"-i", (dir / "upright.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"});
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        const fs::path file = dir / clip.name;
        if (!clip.args.empty()) make_probe_clip(file, clip.args);
        const FfprobeRun ffprobe = run_ffprobe(file);
        const auto in_process = probe_in_process(file, {}, 60s);
        ASSERT_TRUE(in_process);
        ASSERT_EQ(in_process->answered, ffprobe.success) << in_process->error;
        if (!ffprobe.success) {
            EXPECT_FALSE(in_process->error.empty());
            continue;
        }
        EXPECT_EQ(outermost_streams_and_format(in_process->facts), outermost_streams_and_format(ffprobe.out));
        // Of the nested sections only a video's rotation is written, as ffprobe gives it.
        const auto rotations = rotation_lines(run_ffprobe(file, "stream_side_data=rotation").out);
        EXPECT_EQ(rotation_lines(in_process->facts), rotations);
        if (std::string_view(clip.name) == "rotated.mp4")
            EXPECT_EQ(rotations, std::vector<std::string>{"rotation=-90"});
        // ffprobe's own text, nested sections and all, reads the same.
        VideoProbe from_ffprobe;
        VideoProbe from_module;
        apply_source_probe(ffprobe.out, from_ffprobe);
        apply_source_probe(in_process->facts, from_module);
        EXPECT_EQ(from_module, from_ffprobe);
        if (std::string_view(clip.name) != "audio_only.m4a") {
            EXPECT_EQ(from_module.width, 320u);
            EXPECT_EQ(from_module.video_codec, "h264");
        }
    }
}

// The loudest sample of what the ffmpeg scan writes out, read to its end.  Nothing when it fails.
std::optional<std::uint32_t> written_peak(const fs::path& clip) {
    SamplePeak watch;
    const auto out =
        run_tool({"ffmpeg", "-i", clip.string(), "-vn", "-af", "volumedetect", "-t", "15", "-f", "s16le", "-"}, {}, 60s,
                 [&](std::string_view piece) {
                     watch.add(piece);
                     return false;
                 });
    if (!out || !out->success()) return std::nullopt;
    return watch.peak();
}

TEST_F(ProbeInProcess, ScansTheSamplesTheFfmpegScanWritesOut) {
    ASSERT_TRUE(preload_media_probe()) << "the probe module is built beside the test programs";
    auto audio = [](std::string_view source, std::vector<std::string> codec) {
        std::vector<std::string> args{"-f", "lavfi", "-i", std::string(source)};
        args.insert(args.end(), codec.begin(), codec.end());
        return args;
    };
    auto tone = [](std::string_view expression, std::string_view tail = "s=48000:d=3") {
        return fmt::format("aevalsrc='{}':{}", expression, tail);
    };
    const std::string video = "testsrc2=s=160x120:r=10:d=20";
    const std::string sine = "sin(2*PI*440*t)";
    const std::vector<std::string> pcm{"-c:a", "pcm_s16le"};
    // A loud mono stream of 32-bit samples (a high bitrate), then a quieter stereo one, neither
    // marked default.
    std::vector<std::string> two_streams = audio(tone(sine), {});
    const auto second = audio(tone("0.2*" + sine + "|0.2*" + sine), {"-map", "0", "-map", "1", "-c:a:0", "pcm_s32le"});
    two_streams.insert(two_streams.end(), second.begin(), second.end());
    two_streams.insert(two_streams.end(), {"-c:a:1", "aac", "-disposition:a:0", "0", "-disposition:a:1", "0"});
    struct Clip {
        const char* name;
        std::vector<std::string> args;  // empty: the file is written otherwise
        bool settles;
        // The ffmpeg scan's report agrees: it counts the samples of a frame or two past the span,
        // the written samples and the scan inside the process stop at its end.
        bool report_agrees = true;
    };
    const Clip clips[] = {
        {"quiet.m4a", audio("sine=f=440:d=3", {"-c:a", "aac"}), false},
        {"loud.m4a", audio(tone("0.99*" + sine), {"-c:a", "aac"}), true},
        {"just_below_full_scale.mkv", audio(tone("0.99*" + sine), pcm), false},
        // Floats above full scale clip; a sample's float is rounded, and a 32-bit one shifted.
        {"float_above_full_scale.wav", audio(tone("2*" + sine), {"-c:a", "pcm_f32le"}), true},
        {"float_stereo_planar_loud_right.m4a", audio(tone("0.1*" + sine + "|0.4*" + sine), {"-c:a", "aac"}), false},
        {"mono_16_bit.wav", audio(tone("0.3*" + sine), pcm), false},
        {"mono_32_bit.wav", audio(tone("0.49999"), {"-c:a", "pcm_s32le"}), false},
        {"six_channels_loud_last.mkv",
         audio(tone("0.1*" + sine + "|0.1*" + sine + "|0|0|0.2*" + sine + "|0.6*" + sine, "c=5.1:s=48000:d=3"),
               {"-c:a", "pcm_s24le"}),
         false},
        // ffmpeg maps the stream with the most channels, not the one libavformat finds best (the
        // mono one, by its bitrate).
        {"two_streams_stereo_mapped.mkv", two_streams, false},
        // The span: 15 seconds from the first frame, cut where ffmpeg cuts (Matroska's millisecond
        // times put it 8 samples short of 720000).
        {"full_scale_after_15s.mkv", audio(tone("if(gte(t,15.5),1,0.3)*" + sine, "s=48000:d=16"), pcm), false},
        {"full_scale_just_inside_the_cut.mkv", audio(tone("if(gte(n,719990),1,0.3)", "s=48000:d=16"), pcm), true},
        {"full_scale_just_past_the_cut.mkv", audio(tone("if(gte(n,719995),1,0.3)", "s=48000:d=16"), pcm), false, false},
        // Audio that begins 2.3 s into the file is written up to 15 s into the file only.
        {"audio_late_full_scale_13.5s_into_it.mp4",
         {"-f", "lavfi", "-i", video, "-itsoffset", "2.3", "-f", "lavfi", "-i",
          tone("if(gte(t,13.5),1,0.3)*" + sine, "s=44100:d=16"), "-c:v", "libx264", "-c:a", "aac"},
         false},
        // Packets that do not decode are skipped (written below).
        {"undecodable_packets.m4a", {}, false},
        {"no_audio.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-c:v", "libx264"}, false},
        {"not_media.m4a", {}, false},
    };
    make_probe_clip(dir / "undecodable_packets.m4a", audio("sine=f=440:d=6", {"-c:a", "aac"}));
    {
        std::fstream clip(dir / "undecodable_packets.m4a", std::ios::in | std::ios::out | std::ios::binary);
        clip.seekg(0, std::ios::end);
        clip.seekp(clip.tellg() / 3);
        for (int i = 0; i < 3000; ++i) clip.put(static_cast<char>((i * 37 + 11) % 251));
    }
    std::ofstream(dir / "not_media.m4a") << "plain text";
    // The same ffmpeg under another name, which the scan runs rather than scanning in the process.
    const fs::path ffmpeg_script = dir / "ffmpeg-run";
    std::ofstream(ffmpeg_script) << "#!/bin/sh\nexec ffmpeg \"$@\"\n";
    fs::permissions(ffmpeg_script, fs::perms::owner_all);
    const Tools ffmpeg_run{ffmpeg_script.string()};
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.name);
        const fs::path file = dir / clip.name;
        if (!clip.args.empty()) make_probe_clip(file, clip.args);
        const auto written = written_peak(file);
        const auto in_process = scan_peak_in_process(file, 15s, settled_peak_magnitude(), {}, 60s);
        ASSERT_TRUE(in_process);
        ASSERT_EQ(in_process->answered, written.has_value()) << in_process->error;
        if (!written) {
            EXPECT_FALSE(in_process->error.empty());
            EXPECT_FALSE(scan_loudness(file).gain);
            continue;
        }
        EXPECT_EQ(in_process->settled, clip.settles) << in_process->magnitude;
        if (clip.settles) {
            // It ends at the frame that settles; what ffmpeg writes after can only be louder.
            EXPECT_GE(in_process->magnitude, settled_peak_magnitude());
            EXPECT_GE(*written, in_process->magnitude);
        } else {
            EXPECT_EQ(in_process->magnitude, *written);
        }
        const LoudnessScan scan = scan_loudness(file);
        ASSERT_TRUE(scan.gain);
        EXPECT_EQ(*scan.gain, attenuation_for_peak_sample(*written));
        EXPECT_EQ(scan.settled_early, clip.settles);
        if (clip.report_agrees) {
            const LoudnessScan by_ffmpeg = scan_loudness(file, {}, ffmpeg_run);
            ASSERT_TRUE(by_ffmpeg.gain);
            EXPECT_EQ(*scan.gain, *by_ffmpeg.gain);
            EXPECT_EQ(scan.settled_early, by_ffmpeg.settled_early);
        }
    }
}

TEST_F(ProbeInProcess, AnswersNothingOnceAbandonedOrOutOfTime) {
    const fs::path clip = dir / "clip.mp4";
    make_probe_clip(clip, {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
                           "libx264", "-c:a", "aac"});
    struct Case {
        const char* name;
        std::function<bool()> abandoned;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"abandoned", [] { return true; }, 60s},
        {"a stop condition that throws", []() -> bool { throw std::runtime_error("no answer"); }, 60s},
        {"out of time", {}, 0ms},
    };
    for (const auto& c : cases) {
        const auto probe = probe_in_process(clip, c.abandoned, c.limit);
        ASSERT_TRUE(probe) << c.name;
        EXPECT_FALSE(probe->answered) << c.name;
        EXPECT_TRUE(probe->facts.empty()) << c.name;
        const auto scan = scan_peak_in_process(clip, 15s, settled_peak_magnitude(), c.abandoned, c.limit);
        ASSERT_TRUE(scan) << c.name;
        EXPECT_FALSE(scan->answered) << c.name;
        EXPECT_FALSE(scan->error.empty()) << c.name;
    }
    const std::function<bool()> going_on = [] { return false; };
    EXPECT_TRUE(probe_in_process(clip, going_on, 60s)->answered);
    EXPECT_TRUE(scan_peak_in_process(clip, 15s, settled_peak_magnitude(), going_on, 60s)->answered);
    // An abandoned start keeps nothing of the file.
    EXPECT_FALSE(probe_source(clip, false, [] { return true; }).complete);
}

TEST_F(ProbeInProcess, AModuleThatCannotBeLoadedSaysWhy) {
    std::ofstream(dir / "garbage.so") << "not a library";
    // A library that is there but is not the module: the C library this test runs with.
    void* loaded_libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(loaded_libc, nullptr);
    link_map* libc_map = nullptr;
    ASSERT_EQ(::dlinfo(loaded_libc, RTLD_DI_LINKMAP, &libc_map), 0);
    const std::string libc = libc_map->l_name;
    ::dlclose(loaded_libc);
    const fs::path module = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / kMediaProbeModuleName;

    const std::vector<fs::path> nothing{dir / "missing.so"};
    EXPECT_EQ(load_probe_module(nothing).error(), "no mirrowdale-media-probe.so found");
    const std::vector<fs::path> unusable{dir / "missing.so", dir / "garbage.so", libc};
    const auto refused = load_probe_module(unusable);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find((dir / "garbage.so").string() + ": "), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find(libc + ": no mirrowdale_probe_source"), std::string::npos) << refused.error();
    // The first that answers the entry is taken.
    const std::vector<fs::path> found{dir / "garbage.so", module};
    EXPECT_TRUE(load_probe_module(found).has_value());
}

}  // namespace
}  // namespace mirrowdale::services::transcode
