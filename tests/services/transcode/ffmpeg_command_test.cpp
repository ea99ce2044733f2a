// The transcode command builder and its probes: the argument lists of the two encoding paths and
// of remux, the probe's reading of ffprobe, the loudness rule, and the GPU check that encodes one
// frame instead of trusting ffmpeg's listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "services/transcode/ffmpeg_command.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::transcode {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The expected argument lists below spell both paths out as literals, so changing one of them here
// means changing those lists too.
const fs::path kIn = "/media/film.mkv";
const fs::path kOut = "/tmp/transcode_x/hls";

// Fills the probe by position: width, height, duration, fps, audio, codec. Tests pass 0 for the
// duration or the frame rate to reach the builder's handling of a source whose value is not known.
VideoProbe source(double duration = 100, double fps = 30, bool audio = true, std::string codec = "h264") {
    return VideoProbe{1920, 1080, duration, fps, audio, std::move(codec)};
}

// The value after `flag`, or "(absent)".
std::string after(const Args& args, std::string_view flag, int nth = 0) {
    // The bound stops one short of the end because a flag in last place has no value to return.
    // The short circuit lets nth count down on matches alone: with nth = 1 the first match lowers
    // it to 0 and the second one returns.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag && nth-- == 0) return args[i + 1];
    return "(absent)";
}

// Compares whole arguments, so a flag is not found inside a longer word such as a filter
// expression.
bool has(const Args& args, std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); }

TEST(FfmpegArgs, CpuExampleIsTheWholeListInOrder) {
    // A start of 10 s becomes 8 s of input seek and 2 s of output seek, and the gain of -1.5 dB
    // ends up in the volume filter.
    const Args args = build_ffmpeg_args(kIn, kOut, {"720p", "5M", false}, 10, -1.5, true, source(), HwCaps{});
    // The order is part of the check, since ffmpeg applies options to the file named next: the
    // "-ss" before "-i" seeks in the input, the one after it drops decoded output. The key frame
    // distance of 60 is 30 frames per second times the 2 seconds of a segment, matching the forced
    // key frames, so that each segment can start on one.
    const Args expected{"ffmpeg",
                        "-y",
                        "-ss",
                        "8.000",
                        "-i",
                        "/media/film.mkv",
                        "-ss",
                        "2.000",
                        "-vf",
                        "scale=1280:-2:flags=lanczos,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p",
                        "-r",
                        "30",
                        "-vsync",
                        "cfr",
                        "-force_key_frames",
                        "expr:gte(t,n_forced*2)",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-tune",
                        "zerolatency",
                        "-g",
                        "60",
                        "-keyint_min",
                        "60",
                        "-b:v",
                        "5M",
                        "-c:a",
                        "aac",
                        "-ar",
                        "48000",
                        "-ac",
                        "2",
                        "-b:a",
                        "192k",
                        "-af",
                        "volume=-1.5dB",
                        "-f",
                        "hls",
                        "-hls_time",
                        "2",
                        "-hls_list_size",
                        "0",
                        "-hls_flags",
                        "append_list",
                        "-hls_segment_filename",
                        "/tmp/transcode_x/hls/segment_%d.ts",
                        "/tmp/transcode_x/hls/playlist.m3u8"};
    EXPECT_EQ(args, expected);
}

TEST(FfmpegArgs, GpuExampleDecodesScalesAndEncodesOnTheGpu) {
    // The three capabilities are, in order, nvenc, cuda_hwaccel and scale_cuda; all of them are
    // needed for the path on which frames stay in GPU memory from decoder to encoder.
    const Args args = build_ffmpeg_args(kIn, kOut, {}, 0, std::nullopt, true, source(), HwCaps{true, true, true});
    // With no resolution asked for, the scaler keeps the size but rounds each side down to an even
    // number, so 1279 would become 1278. The CPU path's pad filter rounds up instead, to 1280.
    const Args head{"ffmpeg", "-y", "-hwaccel",        "cuda", "-hwaccel_output_format",
                    "cuda",   "-i", "/media/film.mkv", "-vf",  "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2"};
    EXPECT_EQ(Args(args.begin(), args.begin() + head.size()), head);
    EXPECT_FALSE(has(args, "-ss"));
    EXPECT_EQ(after(args, "-c:v"), "h264_nvenc");
    EXPECT_EQ(after(args, "-preset"), "p1");
    // No bitrate was given, so quality is steered by a constant factor; the CPU example, which
    // asks for 5M, carries "-b:v" in that place.
    EXPECT_EQ(after(args, "-crf"), "23");
    // NVENC alone still encodes there, behind the CPU filters.
    const Args mixed =
        build_ffmpeg_args(kIn, kOut, {"4k", {}, false}, 0, {}, false, source(), HwCaps{true, false, false});
    // The width for 4k is fixed at 3840, and -2 has ffmpeg derive the height from the aspect
    // ratio, rounded to an even number.
    EXPECT_EQ(after(mixed, "-vf"), "scale=3840:-2:flags=lanczos,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p");
    EXPECT_EQ(after(mixed, "-c:v"), "h264_nvenc");
    // The CPU filters work on frames in system memory, so the decoder must not be told to leave
    // them on the GPU.
    EXPECT_FALSE(has(mixed, "-hwaccel"));
}

// Up to 2 s the whole seek stays on the output side; beyond that, 2 s stay there and the rest
// moves before "-i". A start past the end is first pulled back to one second before it: 150 in a
// 100 s source becomes 99, split as 97 and 2. A duration of 0 means unknown and sets no such
// limit, so 5 splits as 3 and 2.
TEST(FfmpegArgs, SeeksSplitBetweenInputAndOutput) {
    struct Case {
        double start, duration;
        std::string input_seek, output_seek;  // the "-ss" before "-i" and the one after it
    } cases[] = {
        {0, 100, "", ""},
        {1.5, 100, "", "1.500"},
        {2, 100, "", "2.000"},
        {10, 100, "8.000", "2.000"},
        {150, 100, "97.000", "2.000"},
        {5, 0, "3.000", "2.000"},
    };
    for (const auto& c : cases) {
        const Args args = build_ffmpeg_args(kIn, kOut, {}, c.start, {}, false, source(c.duration), HwCaps{});
        const auto input = std::find(args.begin(), args.end(), "-i");
        std::string in_seek, out_seek;
        // Sorts each "-ss" value by whether the flag stands before or after "-i". The loop ends
        // one short because it reads the following word. A side without a seek keeps its empty
        // string, which is how the table writes "no seek here".
        for (auto it = args.begin(); it + 1 != args.end(); ++it)
            if (*it == "-ss") (it < input ? in_seek : out_seek) = *(it + 1);
        EXPECT_EQ(in_seek, c.input_seek) << c.start;
        EXPECT_EQ(out_seek, c.output_seek) << c.start;
    }
}

TEST(FfmpegArgs, FrameRateAudioAndGain) {
    // 30000/1001 is about 29.97, and two seconds of it are 59.94 frames, which the builder cuts
    // down to 59 instead of rounding up to 60. The rate itself is printed with all its digits, so
    // that it doesn't drift from the source's.
    const Args ntsc = build_ffmpeg_args(kIn, kOut, {}, 0, -1.0, true, source(100, 30000.0 / 1001), HwCaps{});
    EXPECT_EQ(after(ntsc, "-r"), "29.97002997002997");
    EXPECT_EQ(after(ntsc, "-g"), "59");
    EXPECT_EQ(after(ntsc, "-af"), "volume=-1dB");
    // A frame rate of 0 must not reach ffmpeg as "-r 0" nor give a key frame distance of 0: the
    // flag is left out and the distance falls back to 60.
    const Args still = build_ffmpeg_args(kIn, kOut, {}, 0, -0.4, true, source(100, 0), HwCaps{});
    EXPECT_FALSE(has(still, "-r"));
    EXPECT_EQ(after(still, "-g"), "60");
    EXPECT_FALSE(has(still, "-af")) << "a gain above -0.5 dB is not worth a filter";
    // A gain of -6 dB is passed on purpose although the source has no audio: "-an" has to replace
    // both the codec and the filter options.
    const Args silent =
        build_ffmpeg_args(kIn, kOut, {"360p", {}, false}, 0, -6.0, false, source(100, 30, false), HwCaps{});
    EXPECT_TRUE(has(silent, "-an"));
    EXPECT_FALSE(has(silent, "-af"));
    EXPECT_FALSE(has(silent, "-c:a"));
    EXPECT_EQ(after(silent, "-vf"), "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p")
        << "unknown resolution keeps the size";
}

TEST(FfmpegArgs, RemuxTagsTheCopiedStreamByItsCodec) {
    // The start of 50 lies past the 40 s source and is pulled back to 39. Gain and GPU
    // capabilities are passed too, but must leave no trace in the list, because copied streams are
    // neither filtered nor encoded.
    const Args hevc = build_ffmpeg_args(kIn, kOut, {{}, {}, true}, 50, -3.0, true, source(40, 30, true, "hevc"),
                                        HwCaps{true, true, true});
    // There is a single seek, before "-i", with no output part as in the encoding path. The
    // question mark in "0:a:0?" makes the audio stream optional, so a silent source still remuxes.
    const Args expected{"ffmpeg",
                        "-y",
                        "-ss",
                        "39.000",
                        "-i",
                        "/media/film.mkv",
                        "-map",
                        "0:v:0",
                        "-map",
                        "0:a:0?",
                        "-c",
                        "copy",
                        "-bsf:v",
                        "hevc_mp4toannexb",
                        "-tag:v",
                        "hvc1",
                        "-avoid_negative_ts",
                        "make_zero",
                        "-f",
                        "hls",
                        "-hls_segment_type",
                        "fmp4",
                        "-hls_time",
                        "2",
                        "-hls_list_size",
                        "0",
                        "-hls_flags",
                        "append_list+independent_segments",
                        "-hls_fmp4_init_filename",
                        "init.mp4",
                        "-hls_segment_filename",
                        "/tmp/transcode_x/hls/segment_%d.m4s",
                        "/tmp/transcode_x/hls/playlist.m3u8"};
    EXPECT_EQ(hevc, expected);
    const Args h264 = build_ffmpeg_args(kIn, kOut, {{}, {}, true}, 0, {}, true, source(40), HwCaps{});
    EXPECT_EQ(after(h264, "-tag:v"), "avc1");
    EXPECT_FALSE(has(h264, "-bsf:v")) << "the HEVC filter refuses H.264 and ffmpeg would not start";
    EXPECT_FALSE(has(h264, "-ss"));
    // A codec that is neither HEVC nor H.264 is copied as it is, with no tag forced on it and no
    // bitstream filter.
    const Args other = build_ffmpeg_args(kIn, kOut, {{}, {}, true}, 0, {}, true, source(40, 30, true, "vp9"), HwCaps{});
    EXPECT_FALSE(has(other, "-tag:v"));
    EXPECT_FALSE(has(other, "-bsf:v"));
}

TEST(FfmpegArgs, ResolutionsAndBitrates) {
    EXPECT_EQ(resolution_dimensions("2160p"), resolution_dimensions("4k"));
    // The result is an optional pair with the width first. A name that is not in the table gives
    // nothing, as does no name at all, and the builder then keeps the source's size.
    EXPECT_EQ(resolution_dimensions("480p")->first, 854u);
    EXPECT_FALSE(resolution_dimensions("360p"));
    EXPECT_FALSE(resolution_dimensions(std::nullopt));
    // Digits, an optional fraction and an optional K, k or M are accepted; a plain number needs no
    // suffix.
    for (const char* ok : {"5M", "1536K", "800k", "2.5M", "4000000"}) EXPECT_TRUE(is_valid_bitrate(ok)) << ok;
    // Near misses of the accepted form: a sign, an exponent, a unit without a number, a second
    // word, a trailing newline. The last one consists of digits alone and is still refused, at 17
    // characters.
    for (const char* bad : {"", "5MB", "-5M", "5M -f", "1e9", "M", "5M\n", "12345678901234567"})
        EXPECT_FALSE(is_valid_bitrate(bad)) << bad;
}

TEST(Loudness, PeakToAttenuation) {
    // The gain brings the peak down to -2 dB, so it is -2 minus the peak, held between -12 and 0.
    // A peak of -0.5 gives -1.5; one of -3 is already low enough and gives 0, never a boost; one
    // of 15 would give -17 and stops at -12.
    const std::pair<double, double> cases[] = {{-0.5, -1.5}, {0.0, -2.0}, {-3.0, 0.0}, {15.0, -12.0}, {-1.6, -0.4}};
    for (auto [peak, gain] : cases) EXPECT_NEAR(attenuation_for_peak(peak), gain, 1e-9) << peak;
    // The mean_volume line comes first and has the same shape, so the parser has to go by the name
    // and not take the first number in dB.
    EXPECT_EQ(parse_max_volume("[Parsed_volumedetect_0 @ 0x1] mean_volume: -20.1 dB\n"
                               "[Parsed_volumedetect_0 @ 0x1] max_volume: -3.1 dB\n"),
              -3.1);
    EXPECT_FALSE(parse_max_volume("max_volume: loud dB"));
    EXPECT_FALSE(parse_max_volume(""));
}

TEST(Loudness, SampleMagnitudesGiveTheAttenuationOfTheirReport) {
    // One sample magnitude and what must follow from it. The magnitude is unsigned and wider than
    // 16 bits because the lowest sample, -32768, has the magnitude 32768, which a signed 16-bit
    // value can't hold.
    struct Case {
        std::uint32_t magnitude;
        const char* report;  // volumedetect's text for that peak
        double gain;
    };
    // The rows at 32580 and 32579 sit on either side of a rounding step: they lie at about
    // -0.04998 dB and -0.05024 dB, which one decimal turns into -0.0 and -0.1, hence gains of -2.0
    // and -1.9. Digital silence has no logarithm and is given as -91.0.
    const Case cases[] = {
        {32768, "0.0", -2.0},  {32767, "-0.0", -2.0}, {32580, "-0.0", -2.0}, {32579, "-0.1", -1.9},
        {32440, "-0.1", -1.9}, {29205, "-1.0", -1.0}, {27636, "-1.5", -0.5}, {16384, "-6.0", 0.0},
        {1, "-90.3", 0.0},     {0, "-91.0", 0.0},
    };
    for (const auto& c : cases) {
        // Compared as text with one decimal, because the gain has to follow from the rounded
        // report: 32580 must give -2.0, not the -1.95 that its unrounded level would. The minus
        // sign of "-0.0" belongs to that text.
        EXPECT_EQ(fmt::format("{:.1f}", volumedetect_peak_db(c.magnitude)), c.report) << c.magnitude;
        EXPECT_NEAR(attenuation_for_peak_sample(c.magnitude), c.gain, 1e-9) << c.magnitude;
    }
    // From here on every louder sample gives full scale's attenuation, and just below it does not.
    EXPECT_EQ(settled_peak_magnitude(), 32580u);
}

TEST(Loudness, SamplePeakReadsLittleEndianSamplesAcrossPieces) {
    // Writes the low byte first whatever the byte order of the host, so the stream looks like
    // ffmpeg's s16le output on every machine.
    auto bytes = [](std::initializer_list<std::int16_t> samples) {
        std::string out;
        for (std::int16_t sample : samples) {
            // Made unsigned before the shift, so that a negative sample yields its plain bit
            // pattern: -3 is 0xfffd and goes out as fd, ff.
            const auto bits = static_cast<std::uint16_t>(sample);
            out += static_cast<char>(bits & 0xff);
            out += static_cast<char>(bits >> 8);
        }
        return out;
    };
    // 0x7e01 tells a swapped byte order apart (that would read 0x017e).
    const std::string stream = bytes({100, -3, 0x7e01, -200, 12000});
    // The five samples take 10 bytes, and the cut visits each position including both ends, so
    // empty pieces occur as well. An odd cut splits a sample: at 5, the two bytes of 0x7e01 arrive
    // in different calls, and the first has to be kept for the second. The peak, 32257, is below
    // the settling magnitude, so add answers false throughout.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SamplePeak peak;
        EXPECT_FALSE(peak.add(std::string_view(stream).substr(0, cut)));
        EXPECT_FALSE(peak.add(std::string_view(stream).substr(cut)));
        EXPECT_EQ(peak.peak(), 0x7e01u) << "cut at " << cut;
    }
    SamplePeak peak;
    const std::string full_scale = bytes({5, -32768, 7});
    // Three bytes hold the sample 5 and only the low byte of -32768. Nothing is settled until the
    // next piece brings the high byte.
    EXPECT_FALSE(peak.add(full_scale.substr(0, 3)));
    EXPECT_TRUE(peak.add(full_scale.substr(3))) << "a full-scale sample settles the attenuation";
    EXPECT_EQ(peak.peak(), 32768u);
    SamplePeak just_below;
    // Both signs of 32579 stay one step below the settling magnitude; the next call on the same
    // object adds -32580 and tips it, so negative samples count by their magnitude.
    EXPECT_FALSE(just_below.add(bytes({32579, -32579})));
    EXPECT_TRUE(just_below.add(bytes({-32580})));
}

TEST(Probe, ReadsFfprobeFieldsByName) {
    VideoProbe probe;
    // These are bare name=value lines without section marks. The "N/A" duration is not a number
    // and leaves the probe's 0, which stands for unknown.
    apply_stream_probe("codec_name=hevc\nwidth=1280\nheight=720\navg_frame_rate=30000/1001\nduration=N/A\n", probe);
    EXPECT_EQ(probe.width, 1280u);
    EXPECT_EQ(probe.height, 720u);
    // Exact equality is right here because the expected value comes from the same division.
    EXPECT_EQ(probe.fps, 30000.0 / 1001);
    EXPECT_EQ(probe.duration, 0.0);
    EXPECT_EQ(probe.video_codec, "hevc");
    VideoProbe unknown_rate;
    // Values that make no sense leave the defaults alone: 0/0 is no rate, so 30 stays, and a
    // negative width keeps 1920.
    apply_stream_probe("avg_frame_rate=0/0\nwidth=-4\n", unknown_rate);
    EXPECT_EQ(unknown_rate.fps, 30.0);
    EXPECT_EQ(unknown_rate.width, 1920u);
    VideoProbe zero_rate;
    // Unlike 0/0, 0/1 is a valid fraction and is stored as 0, the rate for which the argument
    // builder leaves out "-r".
    apply_stream_probe("avg_frame_rate=0/1\n", zero_rate);
    EXPECT_EQ(zero_rate.fps, 0.0);
}

TEST(ProbeReading, SectionsOfEveryStreamAndTheContainer) {
    // One ffprobe output with sections and the complete probe it must lead to; the name is printed
    // when the comparison fails.
    struct Case {
        const char* name;
        std::string_view output;
        VideoProbe expected;
    };
    // The first row has the audio stream and the container at 9.5 s and the video at 8.0, which
    // shows whose duration wins. In the row with side data, the nested width=1 must not replace
    // 320, yet the duration after the closing mark still belongs to the stream.
    const Case cases[] = {
        {"audio before video, the first video stream counts",
         "[STREAM]\ncodec_name=aac\ncodec_type=audio\nduration=9.5\n[/STREAM]\n"
         "[STREAM]\ncodec_name=hevc\ncodec_type=video\nwidth=1280\nheight=720\navg_frame_rate=25/1\nduration=8.0\n[/"
         "STREAM]\n"
         "[STREAM]\ncodec_name=mjpeg\ncodec_type=video\nwidth=300\nheight=300\n[/STREAM]\n"
         "[FORMAT]\nduration=9.5\n[/FORMAT]\n",
         {1280, 720, 8.0, 25.0, true, "hevc"}},
        {"no video stream: defaults and the container's duration",
         "[STREAM]\ncodec_type=audio\n[/STREAM]\n[FORMAT]\nduration=3.25\n[/FORMAT]\n",
         {1920, 1080, 3.25, 30.0, true, ""}},
        {"video without audio, stream duration N/A, container N/A",
         "[STREAM]\ncodec_type=video\nwidth=640\nheight=360\nduration=N/A\n[/STREAM]\n[FORMAT]\nduration=N/"
         "A\n[/FORMAT]\n",
         {640, 360, 0.0, 30.0, false, ""}},
        {"a stream's side data and a program's copies of the streams are not streams of their own",
         "[PROGRAM]\n[STREAM]\ncodec_name=mpeg2video\ncodec_type=video\nwidth=720\nheight=576\n[/STREAM]\n[/PROGRAM]\n"
         "[STREAM]\ncodec_name=h264\ncodec_type=video\nwidth=320\nheight=240\navg_frame_rate=25/1\n"
         "[SIDE_DATA]\nwidth=1\n[/SIDE_DATA]\nduration=2.000000\n[/STREAM]\n"
         "[FORMAT]\nduration=2.5\n[/FORMAT]\n",
         {320, 240, 2.0, 25.0, false, "h264"}},
        {"a data stream is neither", "[STREAM]\ncodec_type=data\n[/STREAM]\n", {1920, 1080, 0.0, 30.0, false, ""}},
        {"nothing at all", "", {1920, 1080, 0.0, 30.0, false, ""}},
    };
    for (const auto& c : cases) {
        VideoProbe probe;
        // Each case starts from a default probe and is compared as a whole, so a field that the
        // output doesn't mention must keep its default.
        apply_source_probe(c.output, probe);
        EXPECT_EQ(probe, c.expected) << c.name;
    }
}

// Gives each test a temporary directory for fake tools and clips. The probing functions take the
// names of the ffmpeg and ffprobe to run, in that order, so a script's path can be handed over in
// place of either; tests that pass none use the real programs and need them on the PATH.
class ToolScripts : public ::testing::Test {
protected:
    // An executable shell script standing in for a tool.
    std::string script(std::string_view name, std::string_view body) {
        const fs::path path = dir / std::string(name);
        // The stream is a temporary and closes at the end of this statement. That matters because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    testing::TempDir dir{"mirrowdale-tools"};
};

TEST_F(ToolScripts, GpuPathOnlyWhenAFrameReallyEncodes) {
    // A listing that names every GPU feature proves nothing; only an encode that works counts.
    const std::string lists_but_fails = script("ffmpeg-listing", "echo h264_nvenc cuda scale_cuda; exit 1");
    // The script prints all the right words and exits with 1, so this passes only if the exit
    // status decides.
    HwCaps none = probe_hw_caps({lists_but_fails, "ffprobe"});
    EXPECT_FALSE(none.nvenc || none.cuda_hwaccel || none.scale_cuda);

    const std::string encodes = script("ffmpeg-gpu", "exit 0");
    EXPECT_TRUE(probe_hw_caps({encodes, "ffprobe"}).full_gpu());

    // NVENC works but the CUDA upload and scaler do not.
    const std::string nvenc_only = script("ffmpeg-nvenc", "case \"$*\" in *scale_cuda*) exit 1;; esac; exit 0");
    HwCaps partial = probe_hw_caps({nvenc_only, "ffprobe"});
    EXPECT_TRUE(partial.nvenc);
    EXPECT_FALSE(partial.full_gpu());

    // A program that can't be started counts as a trial that failed.
    EXPECT_FALSE(probe_hw_caps({(dir / "missing").string(), "ffprobe"}).nvenc);
}

// Without the NVIDIA driver's devices no encoder trial runs at all; with one it runs as before.
TEST_F(ToolScripts, TheEncoderTrialRunsOnlyWhereAnNvidiaDeviceIsThere) {
    // Each run of the recording script appends one line here, which makes the number of lines the
    // number of trials.
    const fs::path log = dir / "runs.log";
    const std::string encodes = script("ffmpeg-recording", "echo run >> '" + log.string() + "'; exit 0");
    const fs::path devices = dir / "dev";
    fs::create_directories(devices);
    // An ordinary device and the entry of a generic graphics driver: a directory that has entries,
    // but none of NVIDIA's, must not start a trial.
    std::ofstream(devices / "null");
    std::ofstream(devices / "dri");
    // Opens the file anew on each call to see what later runs added. Before the first run there is
    // no file; the stream then yields no characters and the count is 0.
    auto runs = [&] {
        std::ifstream in(log);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    EXPECT_FALSE(hw_caps_of_machine({encodes, "ffprobe"}, devices).nvenc);
    EXPECT_FALSE(hw_caps_of_machine({encodes, "ffprobe"}, dir / "no-dev").nvenc);
    EXPECT_EQ(runs(), 0);
    std::ofstream(devices / "nvidiactl");
    // The same directory as in the first check now has the device, so the answer must come from a
    // fresh look and not from the earlier one.
    EXPECT_TRUE(hw_caps_of_machine({encodes, "ffprobe"}, devices).full_gpu());
    // Two runs: the plain encoder trial and the one through the CUDA scaler.
    EXPECT_EQ(runs(), 2);
}

TEST_F(ToolScripts, ProbeDefaultsWhenFfprobeFailsAndContainerDurationFillsIn) {
    // The input doesn't exist either, but no program gets as far as opening it: a missing ffprobe
    // leaves the probe at its defaults.
    EXPECT_EQ(probe_video(kIn, {}, {"ffmpeg", (dir / "missing").string()}), VideoProbe{});
    // Stream duration unknown: the container's fills in; no audio stream means no audio.
    const std::string fake = script("ffprobe", R"(printf '[STREAM]\ncodec_type=video\nwidth=1280\nheight=720\n'
printf 'avg_frame_rate=30000/1001\nduration=N/A\n[/STREAM]\n[FORMAT]\nduration=41.5\n[/FORMAT]\n')");
    VideoProbe probe = probe_video(kIn, {}, {"ffmpeg", fake});
    EXPECT_EQ(probe.duration, 41.5);
    EXPECT_FALSE(probe.has_audio);
    EXPECT_EQ(probe.fps, 30000.0 / 1001);

    // The scan runs beside the probe, but a source without audio gets no gain from it.
    const std::string loud = script("ffmpeg-loud", "echo 'max_volume: -0.5 dB' >&2");
    SourceFacts facts = probe_source(kIn, true, {}, {loud, fake});
    EXPECT_EQ(facts.probe, probe);
    EXPECT_FALSE(facts.gain);
    // A source without audio counts as not scanned although the scan command ran, while the facts
    // are still complete: having no audio is an answer, not a failure.
    EXPECT_FALSE(facts.scanned);
    EXPECT_TRUE(facts.complete);
    // A probe that met a failing ffprobe does not describe the file.
    EXPECT_FALSE(probe_source(kIn, true, {}, {loud, (dir / "missing").string()}).complete);
}

TEST_F(ToolScripts, RealProbeAndLoudnessOfALavfiClip) {
    const fs::path clip = dir / "clip.mp4";
    util::RunOptions make;
    make.spawn.argv = {"ffmpeg",
                       "-v",
                       "error",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=s=320x240:r=25:d=3",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=f=440:d=3",
                       "-c:v",
                       "libx264",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       "-shortest",
                       clip.string()};
    ASSERT_TRUE(util::run(make)->success());
    VideoProbe probe = probe_video(clip);
    EXPECT_EQ(probe.width, 320u);
    EXPECT_EQ(probe.height, 240u);
    EXPECT_EQ(probe.fps, 25.0);
    // Audio frames and container timestamps don't end exactly on the third second, hence the
    // tolerance.
    EXPECT_NEAR(probe.duration, 3.0, 0.1);
    EXPECT_TRUE(probe.has_audio);
    EXPECT_EQ(probe.video_codec, "h264");
    // The sine source peaks near -18 dB: no attenuation is needed.
    auto gain = detect_max_volume(clip);
    ASSERT_TRUE(gain);
    EXPECT_EQ(*gain, 0.0);
    EXPECT_FALSE(detect_max_volume(dir / "nothing.mp4"));
    // A scan that is abandoned answers nothing.
    EXPECT_FALSE(detect_max_volume(clip, [] { return true; }));

    // Probe and scan at once learn what each learns alone.
    SourceFacts facts = probe_source(clip, true);
    EXPECT_EQ(facts.probe, probe);
    EXPECT_EQ(facts.gain, gain);
    EXPECT_TRUE(facts.scanned);
    EXPECT_TRUE(facts.complete);
    // The second argument asks for the loudness scan. Without it the probe must come out the same,
    // with scanned left false.
    SourceFacts unscanned = probe_source(clip, false);
    EXPECT_EQ(unscanned.probe, probe);
    EXPECT_FALSE(unscanned.scanned);
}

// What the probe learned before it asked ffprobe once: the first video stream, the container's
// duration when the stream had none, and the first audio stream, each asked for on its own.
VideoProbe probe_three_commands(const fs::path& clip) {
    // Runs one ffprobe command on the clip and returns its output, or nothing when it could not
    // start or exited with an error, so that the caller can leave the defaults in place.
    auto output = [&](std::vector<std::string> args) -> std::optional<std::string> {
        util::RunOptions run;
        run.spawn.argv = {"ffprobe", "-v", "error"};
        run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
        run.spawn.argv.push_back(clip.string());
        auto ran = util::run(run);
        if (!ran || !ran->success()) return std::nullopt;
        return ran->out;
    };
    VideoProbe probe;
    if (auto out =
            output({"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height,duration,avg_frame_rate",
                    "-of", "default=noprint_wrappers=1"}))
        apply_stream_probe(*out, probe);
    // The stream's duration takes precedence; the container is asked only when that is missing or
    // was not a number, as in Matroska files that carry none per stream.
    if (probe.duration <= 0) {
        if (auto out = output({"-show_entries", "format=duration", "-of", "csv=p=0"})) {
            std::string text = *out;
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
            char* end = nullptr;
            // The number must use up the whole text, or the duration is 0: "N/A" stops strtod at
            // its first character. That is why the trailing newline was stripped before, and why
            // empty text, which would pass the end check, is ruled out on its own.
            const double value = std::strtod(text.c_str(), &end);
            probe.duration = !text.empty() && end == text.c_str() + text.size() ? value : 0.0;
        }
    }
    // ffprobe succeeds with empty output when no stream matches, so the text and not the exit
    // status tells whether there is audio.
    if (auto out = output({"-select_streams", "a:0", "-show_entries", "stream=codec_type", "-of", "csv=p=0"}))
        probe.has_audio = out->find_first_not_of(" \t\r\n") != std::string::npos;
    return probe;
}

// Makes a short clip from lavfi sources; `args` go between the inputs and the file name.
void make_lavfi_clip(const fs::path& path, std::vector<std::string> inputs, std::vector<std::string> args) {
    util::RunOptions make;
    make.spawn.argv = {"ffmpeg", "-v", "error", "-y"};
    // "-f lavfi" holds for the one input that follows it, so it is repeated for each source.
    for (const auto& input : inputs) make.spawn.argv.insert(make.spawn.argv.end(), {"-f", "lavfi", "-i", input});
    make.spawn.argv.insert(make.spawn.argv.end(), args.begin(), args.end());
    make.spawn.argv.push_back(path.string());
    ASSERT_TRUE(util::run(make)->success()) << path;
}

TEST_F(ToolScripts, OneFfprobeRunLearnsWhatTheSeparateCommandsDid) {
    const std::string video = "testsrc2=s=320x240:r=30000/1001:d=2";
    const std::string tone = "sine=f=440:d=2";
    struct Clip {
        const char* name;
        std::vector<std::string> inputs, args;
    };
    // Each clip leads down another path of the probe: durations in the streams, durations known to
    // the container alone, no audio, no video so that the size stays at its default, and more than
    // one audio stream. The last needs "-map", since ffmpeg would otherwise pick a single audio
    // stream.
    const Clip clips[] = {
        {"with_audio.mp4", {video, tone}, {"-c:v", "libx264", "-c:a", "aac", "-shortest"}},
        {"stream_durations_unknown.mkv", {video, tone}, {"-c:v", "libx264", "-c:a", "pcm_s16le", "-shortest"}},
        {"silent.mp4", {video}, {"-c:v", "libx264"}},
        {"audio_only.m4a", {tone}, {"-c:a", "aac"}},
        {"two_audio_streams.mkv",
         {video, tone, "sine=f=880:d=2"},
         {"-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac", "-shortest"}},
    };
    for (const auto& clip : clips) {
        make_lavfi_clip(dir / clip.name, clip.inputs, clip.args);
        EXPECT_EQ(probe_video(dir / clip.name), probe_three_commands(dir / clip.name)) << clip.name;
    }
    std::ofstream(dir / "not_media.mp4") << "plain text";
    EXPECT_EQ(probe_video(dir / "not_media.mp4"), probe_three_commands(dir / "not_media.mp4"));
    // The comparison before this one would also hold if both probes were wrong in the same way;
    // this pins the result to the defaults.
    EXPECT_EQ(probe_video(dir / "not_media.mp4"), VideoProbe{});
}

TEST_F(ToolScripts, LoudnessOfClipsAtKnownLevels) {
    const std::string video = "testsrc2=s=160x120:r=10:d=2";
    auto tone = [](std::string_view amplitude) {
        return fmt::format("aevalsrc={}*sin(2*PI*440*t):s=48000:d=2", amplitude);
    };
    struct Level {
        const char* name;
        std::vector<std::string> inputs, args;
        std::optional<double> gain;
    };
    // PCM keeps the generated sample values, whereas a lossy codec would shift the peak that the
    // expected gain is worked out from.
    const std::vector<std::string> pcm{"-c:v", "libx264", "-c:a", "pcm_s16le", "-shortest"};
    // An amplitude of 0.99 is -0.087 dB, reported as -0.1, and gives -1.9; 0.891 is reported as
    // -1.0 and gives -1.0; 0.5 is about -6 dB, below the -2 dB target, and gives 0. Silence has a
    // gain of 0.0, while a clip without audio has none.
    const Level levels[] = {
        {"peak_-0.1dB.mkv", {video, tone("0.99")}, pcm, -1.9},
        {"peak_-1.0dB.mkv", {video, tone("0.891")}, pcm, -1.0},
        {"peak_-6dB.mkv", {video, tone("0.5")}, pcm, 0.0},
        // Float samples above full scale peak at 0 dB once measured as 16-bit ones.
        {"peak_+6dB.mkv", {video, tone("2")}, {"-c:v", "libx264", "-c:a", "pcm_f32le", "-shortest"}, -2.0},
        {"silence.mkv",
         {video, "anullsrc=r=48000:cl=stereo"},
         {"-c:v", "libx264", "-c:a", "pcm_s16le", "-t", "2"},
         0.0},
        {"no_audio.mp4", {video}, {"-c:v", "libx264"}, std::nullopt},
    };
    for (const auto& level : levels) {
        make_lavfi_clip(dir / level.name, level.inputs, level.args);
        const auto gain = detect_max_volume(dir / level.name);
        // Stops the test on a mismatch, so that below a gain is never compared with an empty
        // expectation.
        ASSERT_EQ(gain.has_value(), level.gain.has_value()) << level.name;
        if (gain) {
            EXPECT_NEAR(*gain, *level.gain, 1e-9) << level.name;
        }
    }
}

// The attenuation of the report of the plain scan command, which measures without letting its
// samples be seen.
std::optional<double> reported_gain(const fs::path& clip) {
    util::RunOptions run;
    // Measures the first 15 seconds, the same span as the scan it is compared with; the two have
    // to change together. The null output discards the samples, and the report is read from
    // stderr.
    run.spawn.argv = {"ffmpeg", "-i", clip.string(), "-vn", "-af", "volumedetect", "-t", "15", "-f", "null", "-"};
    auto ran = util::run(run);
    if (!ran || !ran->success()) return std::nullopt;
    const auto peak = parse_max_volume(ran->err);
    if (!peak) return std::nullopt;
    return attenuation_for_peak(*peak);
}

TEST_F(ToolScripts, AScanEndsEarlyOnlyWhereItsReportCouldNotSayOtherwise) {
    // Audio alone, 16 seconds, so that the scan's 15 seconds fit; pcm keeps the sample values.
    auto tone = [](std::string expression) { return fmt::format("aevalsrc='{}':s=48000:d=16", expression); };
    // One audio source and whether its scan may stop before the 15 seconds are over.
    struct Clip {
        const char* name;
        std::string source;
        std::vector<std::string> args;
        bool settles;
    };
    const std::vector<std::string> pcm{"-c:a", "pcm_s16le"};
    // Settling needs a magnitude of 32580. In PCM a 0.99 sine peaks at about 32440 and never gets
    // there, while the same tone is expected to settle after AAC, which alters the samples. The
    // bar in an expression separates channels, and a constant -1 is stored as -32768, so a loud
    // second channel counts even beside a quiet first one. The constants 32580/32768 and
    // 32579/32768 mark the exact limit.
    const Clip clips[] = {
        {"loud_from_the_start.m4a", tone("0.99*sin(2*PI*440*t)"), {"-c:a", "aac"}, true},
        {"full_scale_after_9s.mkv", tone("if(gte(t,9),1,0.3)*sin(2*PI*440*t)"), pcm, true},
        {"second_channel_at_full_scale.mkv", tone("0.1*sin(2*PI*440*t)|-1"), pcm, true},
        // Measured as 16-bit samples, so settled at once; a volumedetect that measured the float
        // samples themselves would report +6 dB, and the early answer would be wrong.
        {"float_above_full_scale.mkv", tone("2*sin(2*PI*440*t)"), {"-c:a", "pcm_f32le"}, true},
        {"just_settled.mkv", tone("32580/32768"), pcm, true},
        {"just_below_settled.mkv", tone("32579/32768"), pcm, false},
        {"peak_-0.1dB.mkv", tone("0.99*sin(2*PI*440*t)"), pcm, false},
        {"quiet.m4a", tone("0.1*sin(2*PI*440*t)"), {"-c:a", "aac"}, false},
        // Full scale only past the 15 seconds that count.
        {"full_scale_after_15s.mkv", tone("if(gte(t,15.5),1,0.3)*sin(2*PI*440*t)"), pcm, false},
    };
    for (const auto& clip : clips) {
        make_lavfi_clip(dir / clip.name, {clip.source}, clip.args);
        const LoudnessScan scan = scan_loudness(dir / clip.name);
        const auto reported = reported_gain(dir / clip.name);
        ASSERT_TRUE(reported) << clip.name;
        ASSERT_TRUE(scan.gain) << clip.name;
        // Exact equality, with no tolerance: stopping early may save time but must not change the
        // answer by even one rounding step.
        EXPECT_EQ(*scan.gain, *reported) << clip.name;
        EXPECT_EQ(scan.settled_early, clip.settles) << clip.name;
    }
    // A file without audio, or none at all: nothing, as from the report.
    make_lavfi_clip(dir / "no_audio.mkv", {"testsrc2=s=160x120:r=10:d=1"}, {"-c:v", "libx264"});
    EXPECT_FALSE(scan_loudness(dir / "no_audio.mkv").gain);
    EXPECT_FALSE(scan_loudness(dir / "missing.mkv").gain);
}

}  // namespace
}  // namespace mirrowdale::services::transcode
