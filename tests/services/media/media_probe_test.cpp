/*
 * Exercises reading a clip's size, duration and rotation with ffprobe, and running ffmpeg jobs
 * under a time limit. Parsing is checked on literal JSON, probing on clips that ffmpeg writes, and
 * the failure paths with program paths that do not exist or a script in place of ffmpeg. A probe
 * keeps the stored size and the rotation apart, and the shown size is worked out from both. A job
 * is described by a callback that receives the hardware arguments and returns the full argument
 * list, so it can be asked again without them.
 */
#include "services/media/media_probe.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "services/media_fixtures.hpp"

namespace mirrowdale::services {
namespace {

using namespace std::chrono_literals;
using mirrowdale::testing::TempDir;

// A bad size or duration rejects the whole answer, while an unreadable rotation just becomes 0.
// The first stream decides, so 1x2 wins over the later width of 9. The duration must be text that
// is a finite number from end to end: "1e1" gives 10.0, but " 2", "inf" and a bare 2.0 are
// refused.
TEST(ParseProbeOutput, AcceptsOnlyIntegerSizesAndTextDurations) {
    struct Case {
        const char* json;
        std::optional<MediaProbe> want;
    };
    const Case cases[] = {
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":"2.000000"}})", MediaProbe{320, 240, 2.0}},
        {R"({"streams":[{"width":1,"height":2},{"width":9}],"format":{"duration":"1e1"}} )", MediaProbe{1, 2, 10.0}},
        {R"({"streams":[],"format":{"duration":"2.0"}})", std::nullopt},
        {R"({"streams":[{"width":320.5,"height":240}],"format":{"duration":"2.0"}})", std::nullopt},
        {R"({"streams":[{"width":"320","height":240}],"format":{"duration":"2.0"}})", std::nullopt},
        {R"({"streams":[{"width":-3,"height":240}],"format":{"duration":"2.0"}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":2.0}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":"N/A"}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":" 2"}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":"inf"}})", std::nullopt},
        {R"({"streams":[{"width":320,"height":240}],"format":{"duration":"2"}} x)", std::nullopt},
        {"not json", std::nullopt},
        // A phone held upright: its display matrix, or the older tag; the stored size stays.
        {R"({"streams":[{"width":1280,"height":720,"side_data_list":[{"rotation":-90}]}],"format":{"duration":"2"}})",
         MediaProbe{1280, 720, 2.0, -90}},
        {R"({"streams":[{"width":1280,"height":720,"tags":{"rotate":"90"}}],"format":{"duration":"2"}})",
         MediaProbe{1280, 720, 2.0, 90}},
        {R"({"streams":[{"width":1280,"height":720,"side_data_list":[{"rotation":"x"}]}],"format":{"duration":"2"}})",
         MediaProbe{1280, 720, 2.0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_probe_output(c.json), c.want) << c.json;
}

// Quarter turns in either direction swap the sides, so 1280x720 at -90, 90 or 270 is shown as
// 720x1280. Half turns leave them as they are.
TEST(MediaProbe, ShownSizeTurnsWithAQuarterTurn) {
    struct Case {
        std::int32_t rotation;
        std::uint32_t width, height;
    };
    for (const auto& c : {Case{0, 1280, 720}, Case{-90, 720, 1280}, Case{90, 720, 1280}, Case{270, 720, 1280},
                          Case{180, 1280, 720}, Case{-180, 1280, 720}}) {
        const MediaProbe probe{1280, 720, 1.0, c.rotation};
        EXPECT_EQ(probe.displayed_width(), c.width) << c.rotation;
        EXPECT_EQ(probe.displayed_height(), c.height) << c.rotation;
    }
}

TEST(MediaProbe, ReadsRealClipsAndRefusesFilesWithoutVideo) {
    TempDir dir;
    // Names that a tool would otherwise take for an option or a protocol.
    auto clip = dir / "-i concat:x.mp4";
    // Made under a plain name and renamed afterwards, so that only the probe has to cope with the
    // awkward one.
    ASSERT_TRUE(fixtures::make_clip(dir / "c.mp4", 320, 240, 2.0));
    std::filesystem::rename(dir / "c.mp4", clip);
    MediaTools tools;
    auto probe = tools.probe_media_info(clip);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->width, 320u);
    EXPECT_EQ(probe->height, 240u);
    EXPECT_NEAR(probe->duration, 2.0, 0.1);
    EXPECT_EQ(probe->rotation, 0);

    // Stored on its side with a quarter turn to show, as a phone records upright video.
    auto upright = dir / "upright.mp4";
    ASSERT_TRUE(fixtures::make_clip(dir / "flat.mp4", 320, 240, 1.0));
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (dir / "flat.mp4").string() +
                           "' -c copy "
                           "-metadata:s:v:0 rotate=270 '" +
                           upright.string() + "' </dev/null")
                              .c_str()),
              0);
    auto turned = tools.probe_media_info(upright);
    ASSERT_TRUE(turned.has_value());
    EXPECT_EQ(turned->width, 320u);
    // The tag was written as 270 and is read back as -90, which is the same quarter turn (270 -
    // 360). The stored width above is still 320 because the stream was only copied.
    EXPECT_EQ(turned->rotation, -90);
    EXPECT_EQ(turned->displayed_width(), 240u);
    EXPECT_EQ(turned->displayed_height(), 320u);

    // A valid MP4 with sound but no picture: the probe must refuse it for having no video stream,
    // not for being unreadable.
    auto audio = dir / "sound.mp4";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 '" + audio.string() +
                           "' </dev/null").c_str()),
              0);
    EXPECT_FALSE(tools.probe_media_info(audio).has_value());
    EXPECT_FALSE(tools.probe_media_info(dir / "missing.mp4").has_value());
}

TEST(MediaTools, MissingToolsAreCheckedOnce) {
    MediaTools tools({.ffmpeg = "/nonexistent/ffmpeg", .ffprobe = "/nonexistent/ffprobe", .ionice = "/nonexistent/ionice"});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tools.probe_media_info("/tmp/x.mp4").has_value());
    // Three probes but one start: the failed check of ffprobe is remembered. The count is read
    // before ffmpeg is asked about below, so it covers the probes alone.
    EXPECT_EQ(tools.children_started(), 1u);
    EXPECT_FALSE(tools.ffmpeg_available());
    EXPECT_TRUE(tools.ffmpeg_cuda_args().empty());
    // Without ionice the prefix is empty as a whole; nice is not used by itself.
    EXPECT_TRUE(tools.low_priority_prefix().empty());
    EXPECT_FALSE(tools.run_ffmpeg([](auto) { return std::vector<std::string>{"-version"}; }, 1s));
}

TEST(MediaTools, RealToolsAndLowPriorityPrefix) {
    MediaTools tools;
    EXPECT_TRUE(tools.ffmpeg_available());
    EXPECT_TRUE(tools.ffprobe_available());
    // Class 3 is the idle I/O class and 19 the lowest CPU priority, so such a job gives way to
    // other work.
    EXPECT_EQ(tools.low_priority_prefix(), (std::vector<std::string>{"ionice", "-c", "3", "nice", "-n", "19"}));
}

TEST(MediaTools, CudaIsUsedOnlyWhenADeviceOpens) {
    // This build lists cuda among its methods; without the driver no device can be opened.
    std::string listing = fixtures::shell_output("ffmpeg -hide_banner -nostdin -hwaccels </dev/null");
    // With a driver present a device might open, and the empty argument list expected below would
    // no longer be certain.
    if (std::filesystem::exists("/dev/nvidiactl")) GTEST_SKIP() << "machine has an NVIDIA driver";
    MediaTools tools;
    EXPECT_NE(listing.find("cuda"), std::string::npos);
    EXPECT_TRUE(tools.ffmpeg_cuda_args().empty());
}

TEST(MediaTools, JobFailingWithHardwareIsRetriedWithout) {
    MediaTools tools;
    // Sets a method ffmpeg does not know, so the first attempt is sure to fail on any machine.
    tools.set_cuda_args_for_testing({"-hwaccel", "no_such_method"});
    std::vector<std::vector<std::string>> seen;
    // The callback runs once for each attempt, first with the failing arguments and then with an
    // empty span. It has to build its list from what it is handed, since a fixed list would repeat
    // the failure.
    bool ok = tools.run_ffmpeg(
        [&](std::span<const std::string> hw) {
            seen.emplace_back(hw.begin(), hw.end());
            std::vector<std::string> args(hw.begin(), hw.end());
            args.insert(args.end(), {"-v", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16:d=0.04", "-frames:v", "1",
                                     "-f", "null", "-"});
            return args;
        },
        30s);
    EXPECT_TRUE(ok);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"-hwaccel", "no_such_method"}));
    EXPECT_TRUE(seen[1].empty());
}

TEST(MediaTools, ChildrenReadNothingAndDieWholeAtTheirLimit) {
    TempDir dir;
    auto fake = dir / "ffmpeg";
    // Answers -version; otherwise records its stdin and arguments, then hangs with a child of its own.
    fixtures::write_script(fake, "[ \"$1\" = -version ] && exit 0\n"
                                "readlink /proc/self/fd/0 > '" + (dir / "stdin").string() + "'\n"
                                "echo \"$@\" > '" + (dir / "args").string() + "'\n"
                                "sleep 60 &\necho $! > '" + (dir / "sleeper").string() + "'\nwait\n");
    MediaTools tools({.ffmpeg = fake.string(), .ionice = "/nonexistent/ionice"});
    // With no hardware arguments the job starts in its plain form, the one a failed hardware
    // attempt would fall back to.
    tools.set_cuda_args_for_testing({});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tools.run_ffmpeg([](auto) { return std::vector<std::string>{"-y", "out.webp"}; }, 300ms));
    // Far below the script's 60-second sleep, so passing means the job was killed at its 300 ms
    // limit and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(fixtures::read_file(dir / "stdin"), "/dev/null\n");
    // The callback returned only "-y out.webp"; run_ffmpeg puts -nostdin in front itself.
    EXPECT_EQ(fixtures::read_file(dir / "args"), "-nostdin -y out.webp\n");
    pid_t sleeper = std::stoi(fixtures::read_file(dir / "sleeper"));
    // The whole group went: the grandchild too (give the kernel a moment to reap it).
    for (int i = 0; i < 100 && ::kill(sleeper, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    // Signal 0 delivers nothing and only asks whether the process exists. The loop above allows up
    // to 100 waits of 20 ms, about two seconds, for it to disappear.
    EXPECT_NE(::kill(sleeper, 0), 0);
}

// The "file:" prefix and the absolute path keep a name with a leading dash or a colon from being
// read as an option or a protocol. Seek times are written with three decimals, so 16.25 becomes
// "16.250".
TEST(MediaTools, InputsAreAbsoluteFilePaths) {
    EXPECT_EQ(tool_input_path("/a/-b.mp4"), "file:/a/-b.mp4");
    auto rel = tool_input_path("clip.mp4");
    EXPECT_EQ(rel, "file:" + (std::filesystem::current_path() / "clip.mp4").string());
    EXPECT_EQ(seek_text(5.0), "5.000");
    EXPECT_EQ(seek_text(0.5), "0.500");
    EXPECT_EQ(seek_text(16.25), "16.250");
}

}  // namespace
}  // namespace mirrowdale::services
