// The probe inside the process against the real ffprobe on lavfi clips and on files that are not
// media: the same text for the same entries, so the same reading; a probe that is abandoned or out
// of time answers nothing; and a module that cannot be loaded says why.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <fstream>
#include <stdexcept>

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

FfprobeRun run_ffprobe(const fs::path& file) {
    util::RunOptions run;
    run.spawn.argv = {"ffprobe",
                      "-v",
                      "error",
                      "-show_entries",
                      "stream=codec_type,codec_name,width,height,duration,avg_frame_rate:format=duration",
                      "-of",
                      "default",
                      file.string()};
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
        // A phone's rotation is side data, a section ffprobe nests inside the video stream.
        {"rotated.mp4", with(video, {}, {"-c:v", "libx264", "-metadata:s:v", "rotate=90"})},
        {"audio_only.m4a", with(tone, {}, {"-c:a", "aac"})},
        {"subtitled.mkv", with(video, {"-i", (dir / "cues.srt").string()},
                               {"-map", "0", "-map", "1", "-c:v", "libx264", "-c:s", "srt"})},
        {"not_media.mp4", {}},
        {"missing.mp4", {}},
    };
    std::ofstream(dir / "not_media.mp4") << "plain text";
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
        EXPECT_EQ(in_process->facts, outermost_streams_and_format(ffprobe.out));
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

TEST_F(ProbeInProcess, AnswersNothingOnceAbandonedOrOutOfTime) {
    const fs::path clip = dir / "clip.mp4";
    make_probe_clip(clip, {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=1", "-c:v", "libx264"});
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
    }
    const std::function<bool()> going_on = [] { return false; };
    EXPECT_TRUE(probe_in_process(clip, going_on, 60s)->answered);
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
