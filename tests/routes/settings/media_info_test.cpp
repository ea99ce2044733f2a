// The media information routes on real clips made with ffmpeg's lavfi sources: video-info,
// dimensions and audio-gain, the frame-rate rules, and the path gate in front of the tools.

#include <gtest/gtest.h>

#include <fstream>

#include "routes/settings/media_probe_text.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::settings {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::body_text;
using util::json;

// Generates small media files with ffmpeg and asks the media routes about them, so the expected
// sizes, rates and peaks follow from the arguments of each clip. The fixture registers one
// directory as watched and leaves its sibling unregistered; clips go into the first, and the
// second serves the refusals. Two further tests feed the parsing functions text and numbers
// directly, without any tool. Problems with a file's content come back in the body as success
// false, while refusals by the path gate come back as an HTTP status.
void ffmpeg(std::vector<std::string> args) {
    util::RunOptions options;
    // With -nostdin ffmpeg does not read the terminal, -y overwrites without asking, and -v error
    // limits its output to errors, which makes the captured text usable as a failure message.
    options.spawn.argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(60);
    auto ran = util::run(options);
    // A fatal assertion returns from this helper only: the calling test goes on and then also
    // fails at its own checks. When the process could not be run there is no captured output, so
    // the run's own error is shown instead.
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

// A watched directory holding the clips, and a folder beside it that nobody watches.
class MediaRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(watched());
        fs::create_directories(outside());
        // Only this directory is registered. It is not family-safe, which the lock checks in the
        // path gate test depend on.
        h.exec(fmt::format("INSERT INTO watch_directories (id, path, family_safe) VALUES (1, '{}', 0)", watched().string()));
    }
    fs::path watched() const { return media.path() / "watched"; }
    fs::path outside() const { return media.path() / "outside"; }

    // The peer defaults to the host machine; passing a network address shows what a remote client
    // gets.
    http::Response video_info(const fs::path& path, std::string peer = "127.0.0.1") {
        return h.send_json("POST", "/api/settings/video-info", {{"file_path", path.string()}}, std::move(peer));
    }
    // Expects 200 even for files that cannot be read, because those are reported inside the body.
    // Checks for a refusal call the route directly instead. The path goes into the query
    // unescaped, so file names used here must not contain characters with a meaning there.
    json dimensions(const fs::path& path) {
        auto r = h.send({"GET", "/api/settings/util/dimensions?file_path=" + path.string()});
        EXPECT_EQ(r.status, 200u) << body_text(r);
        return body_json(r);
    }
    json gain(const json& body) { return body_json(h.send_json("POST", "/api/settings/audio-gain", body))["gain_db"]; }

    // Declared before the harness and so destroyed after it: the directory object outlives the
    // server state that points into it.
    testing::TempDir media{"mirrowdale-media"};
    testing::ApiHarness h;
};

TEST(FrameRates, ParsingAndTheVariableRateVerdict) {
    // An unreadable numerator or a zero denominator gives 0, whereas an unreadable denominator is
    // ignored, so 24/x is 24. A number without a slash is taken as it is.
    const std::pair<const char*, double> rates[] = {{"30000/1001", 30000.0 / 1001.0}, {"25/1", 25}, {"0/0", 0},
                                                    {"abc/2", 0}, {"24/x", 24}, {"50", 50}, {"", 0}};
    for (auto [text, rate] : rates) EXPECT_DOUBLE_EQ(parse_frame_rate(text), rate) << text;
    // Two rules are at work. A nominal rate above twice the average is variable: 50 / 24 is about
    // 2.08. A timebase rate needs only more than 1.5 times: 1000 / 600 is about 1.67, while 240 /
    // 170 is about 1.41. 90 / 60 is exactly 1.5 and does not count, and a zero on either side
    // gives no verdict of variable.
    struct Case {
        double r, avg;
        bool vfr;
    } cases[] = {
        {30000.0 / 1001, 30000.0 / 1001, false},
        {120, 60, true},   // a timebase rate, and 2 > 1.5
        {50, 24, true},    // above twice the average
        {50, 30, false},   // 1.67, but 50 is no timebase rate
        {1000, 600, true}, {90, 60, false}, {60, 0, false}, {0, 30, false}, {240, 170, false},
    };
    for (auto c : cases) EXPECT_EQ(is_variable_frame_rate(c.r, c.avg), c.vfr) << c.r << "/" << c.avg;
}

TEST(FrameRates, VolumeDetectorPeaksBecomeAttenuation) {
    // The values follow -2 minus the peak, held between -12 and 0. A peak of -0.5 gives -1.5; -20
    // would give +18 and becomes 0, since quiet files are not amplified; 15 would give -17 and
    // stops at -12. A line without a readable max_volume gives no value at all.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"[Parsed_volumedetect_0] max_volume: -0.5 dB", -1.5},
        {"max_volume: -20.0 dB", 0.0},
        {"max_volume: 15.0 dB", -12.0},
        {"mean_volume: -3.0 dB", std::nullopt},
        {"max_volume: -.-. dB", std::nullopt},
    };
    for (auto [text, expected] : cases) {
        auto gain = gain_from_volumedetect(text);
        ASSERT_EQ(gain.has_value(), expected.has_value()) << text;
        // Both sides may be empty at this point, which is a pass, and then there is nothing to
        // dereference.
        if (gain) {
            EXPECT_DOUBLE_EQ(*gain, *expected) << text;
        }
    }
}

TEST_F(MediaRoutes, VideoInfoOfAnNtscClipAndAnAudioOnlyFile) {
    const fs::path clip = watched() / "ntsc.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-t", "1", "-c:v", "mpeg4", "-pix_fmt", "yuv420p",
            clip.string()});
    auto r = video_info(clip);
    ASSERT_EQ(r.status, 200u) << body_text(r);
    json info = body_json(r);
    EXPECT_EQ(info["success"], true) << info;
    EXPECT_EQ(info["codec"], "mpeg4");
    EXPECT_EQ(info["width"], 64);
    EXPECT_EQ(info["height"], 48);
    EXPECT_EQ(info["pix_fmt"], "yuv420p");
    EXPECT_EQ(info["r_frame_rate"], "30000/1001");
    // The answer carries the rate rounded to 29.97, next to the exact fraction as text. The
    // dimensions route does not round it.
    EXPECT_EQ(info["r_fps"], 29.97);
    EXPECT_EQ(info["avg_fps"], 29.97);
    EXPECT_EQ(info["is_vfr"], false);
    EXPECT_TRUE(info["duration"].is_number());

    const fs::path audio = watched() / "voice.mkv";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "pcm_s16le", audio.string()});
    // A file that can be read but has no picture gets the same answer from both routes.
    EXPECT_EQ(body_json(video_info(audio)), json::parse(R"({"error":"No video stream found","success":false})"));
    EXPECT_EQ(dimensions(audio), json::parse(R"({"error":"No video stream found","success":false})"));
}

TEST_F(MediaRoutes, DimensionsOfImagesAndVideos) {
    ffmpeg({"-f", "lavfi", "-i", "color=red:size=40x30", "-frames:v", "1", (watched() / "dot.png").string()});
    // The upper-case extension checks that a video is recognised whatever the case of its name; -f
    // mp4 fixes the container without relying on that name.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=30000/1001", "-t", "0.5", "-c:v", "mpeg4",
            "-f", "mp4", (watched() / "CLIP.MP4").string()});
    std::ofstream(watched() / "notes.txt") << "not an image";

    // For an image the answer has just these keys: no fps and no duration.
    EXPECT_EQ(dimensions(watched() / "dot.png"), json::parse(R"({"height":30,"success":true,"width":40})"));
    json video = dimensions(watched() / "CLIP.MP4");
    EXPECT_EQ(video["width"], 32);
    EXPECT_NEAR(video["fps"].get<double>(), 29.97002997, 1e-6);
    // Half a second at this rate is 14.985 frames, so the clip holds a whole number of frames and
    // its length is only near 0.5.
    EXPECT_NEAR(video["duration"].get<double>(), 0.5, 0.05);
    json text = dimensions(watched() / "notes.txt");
    EXPECT_EQ(text["success"], false);
    // Only the prefix is fixed, as the rest is the reason given by whatever tried to read the
    // file.
    EXPECT_TRUE(text["error"].get<std::string>().starts_with("Failed to read image dimensions: "));
    EXPECT_EQ(h.send({"GET", "/api/settings/util/dimensions"}).status, 400u);
    const auto dot = (watched() / "dot.png").string();
    // A repeated parameter is refused rather than resolved to the first or last value, and the
    // message is plain text instead of JSON.
    auto twice = h.send({"GET", "/api/settings/util/dimensions?file_path=" + dot + "&file_path=" + dot});
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(testing::body_text(twice), "Failed to deserialize query string: duplicate field `file_path`");
}

TEST_F(MediaRoutes, AudioGainOfSinesAtKnownPeaks) {
    // An amplitude of 0.944 is 20 * log10(0.944), about -0.5 dB, which calls for -1.5. An
    // amplitude of 0.1 is -20 dB, which needs no attenuation.
    const std::pair<const char*, double> cases[] = {{"0.9440608762859234", -1.5}, {"0.1", 0.0}};
    for (auto [amplitude, expected] : cases) {
        const fs::path tone = watched() / fmt::format("tone-{}.wav", amplitude);
        ffmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc={}*sin(2*PI*440*t):s=48000:d=1", amplitude), "-c:a", "pcm_s16le",
                tone.string()});
        json g = gain({{"file_path", tone.string()}});
        ASSERT_TRUE(g.is_number()) << amplitude << " " << g;
        // The tolerance covers the 16-bit samples and a peak that is reported in rounded decibels.
        EXPECT_NEAR(g.get<double>(), expected, 0.05) << amplitude;
    }
    ffmpeg({"-f", "lavfi", "-i", "color=blue:size=16x16", "-t", "0.2", "-c:v", "mpeg4", (watched() / "mute.mp4").string()});
    EXPECT_TRUE(gain({{"file_path", (watched() / "mute.mp4").string()}}).is_null()) << "no audio stream";
    // A request without a usable path is answered with 0, as is a path outside the watched
    // directory. Null is kept for a file that was examined and has no audio.
    EXPECT_EQ(gain(json::object()), 0);
    EXPECT_EQ(gain({{"file_path", 5}}), 0);
    EXPECT_EQ(gain({{"file_path", (outside() / "x.wav").string()}}), 0);
}

TEST_F(MediaRoutes, ThePathGateGivesNothingAwayOutsideWhatTheClientSees) {
    std::ofstream(outside() / "secret.mp4") << "x";
    // The link lies inside the watched directory but leads out of it, so the gate must judge the
    // resolved target and not the name it was given.
    fs::create_symlink(outside() / "secret.mp4", watched() / "link.mp4");
    // Outside the watched directory an existing file and a missing one get the same answer, so a
    // client cannot find out which paths exist. Only inside it does a missing file get an answer
    // of its own.
    struct Case {
        fs::path path;
        unsigned status;
        const char* detail;
    } cases[] = {
        {outside() / "secret.mp4", 403, "Path is not within a watched directory"},
        {outside() / "missing.mp4", 403, "Path is not within a watched directory"},
        {watched() / ".." / "outside" / "secret.mp4", 403, "Path is not within a watched directory"},
        {watched() / "link.mp4", 403, "Path is not within a watched directory"},
        {"relative/clip.mp4", 403, "Path is not within a watched directory"},
        {watched() / "missing.mp4", 400, "Invalid file path"},
    };
    for (const auto& c : cases) {
        auto r = video_info(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(body_json(r)["detail"], c.detail) << c.path;
        auto d = h.send({"GET", "/api/settings/util/dimensions?file_path=" + c.path.string()});
        EXPECT_EQ(d.status, c.status) << c.path;
    }

    // The watched directory is not family-safe: while family mode is locked it is hidden.
    ffmpeg({"-f", "lavfi", "-i", "color=red:size=8x8", "-frames:v", "1", (watched() / "dot.png").string()});
    // Shows that the file is served while unlocked, so the refusals that follow are due to the
    // lock alone.
    ASSERT_EQ(dimensions(watched() / "dot.png")["success"], true);
    h.state()->family_mode_locked.store(true);
    EXPECT_EQ(h.send({"GET", "/api/settings/util/dimensions?file_path=" + (watched() / "dot.png").string()}).status, 403u);
    EXPECT_EQ(video_info(watched() / "dot.png").status, 403u);
    // Unlocked again so that the answers below come from the missing credential and not from the
    // lock.
    h.state()->family_mode_locked.store(false);

    // Off the host these routes need a credential, even to read.
    EXPECT_EQ(video_info(watched() / "dot.png", "192.168.1.20").status, 401u);
    auto lan = h.send({"GET", "/api/settings/util/dimensions?file_path=" + (watched() / "dot.png").string(), "192.168.1.20"});
    EXPECT_EQ(lan.status, 401u);
}

}  // namespace
}  // namespace mirrowdale::routes::settings
