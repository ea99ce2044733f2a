// The transcode and subtitle routes in front of their services: a scripted transcode service
// behind the seam (ffmpeg's HLS output is the service's own business), the stream file route's
// name rule and content types, and the refusals while no add-on runs.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "state/transcode_seam.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {
namespace {

namespace fs = std::filesystem;
using services::transcode::TranscodeOptions;
using services::transcode::TranscodeStart;
using state::TranscodeService;
using testing::body_json;
using testing::body_text;
using util::json;

// Keeps the arguments of one call to the scripted start. A test posts a body through the harness,
// the route turns it into a path, a start position, options and a flag, and the fake service
// stores them here. The test then compares that record with the body it sent, so it checks the
// route's translation apart from the reply.
struct StartCall {
    fs::path video;
    double start;
    TranscodeOptions options;
    bool force_cfr;
};

// A transcode service that records what it was asked and serves one stream from a folder.
class ScriptedTranscodes : public ::testing::Test {
protected:
    // Only the watched folder gets a row in watch_directories; its parent does not, so a file
    // placed directly under media counts as outside. The stream folder is a sibling of the watched
    // one.
    void SetUp() override {
        fs::create_directories(watched());
        fs::create_directories(stream_dir());
        h.exec(fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", watched().string()));
        TranscodeService service;
        service.start = [this](fs::path video, double start, TranscodeOptions options,
                               bool force_cfr) -> boost::asio::awaitable<std::expected<TranscodeStart, std::string>> {
            // Recorded before the failure check, so a start that fails still adds an entry to
            // calls.
            calls.push_back({video, start, options, force_cfr});
            if (fail_with) co_return std::unexpected(*fail_with);
            co_return TranscodeStart{"s1", "/api/settings/transcode/stream/s1/playlist.m3u8", duration, start, 640,
                                     360};
        };
        service.stop_all = [this] { ++stops; };
        service.output_dir = [this](std::string_view id) -> std::optional<fs::path> {
            // The one id with a folder; for any other the empty optional makes the file route
            // answer 404 "Stream not found".
            if (id == "s1") return stream_dir();
            return std::nullopt;
        };
        // The lambdas hold the fixture by pointer, so a test can change duration or fail_with
        // between requests without installing the service again.
        h.state()->transcode_seam->install_transcode_service(std::move(service));
    }

    fs::path watched() const { return media.path() / "watched"; }
    fs::path stream_dir() const { return media.path() / "transcode_s1"; }
    http::Response play(const json& body) { return h.send_json("POST", "/api/settings/transcode/play", body); }

    // Declared before the harness and therefore destroyed after it, so the folder object outlives
    // the server state that refers to its paths.
    testing::TempDir media{"mirrowdale-transcode"};
    testing::ApiHarness h;
    std::vector<StartCall> calls;
    std::optional<std::string> fail_with;
    double duration = 12.5;
    int stops = 0;
};

TEST_F(ScriptedTranscodes, PlayHandsTheServiceTheResolvedPathAndAnswersTheStream) {
    std::ofstream(watched() / "film.mkv") << "x";
    // The extra "." makes the posted path differ from the canonical one, which the service is
    // expected to receive.
    auto r = play({{"file_path", (watched() / "." / "film.mkv").string()}});
    ASSERT_EQ(r.status, 200u) << body_text(r);
    EXPECT_EQ(body_json(r), json::parse(R"({"duration":12.5,"message":"Transcoding started","source_resolution":)"
                                        R"({"height":360,"width":640},"start_position":0.0,"stream_id":"s1",)"
                                        R"("stream_url":"/api/settings/transcode/stream/s1/playlist.m3u8","success":true})"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].video, fs::canonical(watched() / "film.mkv"));
    EXPECT_EQ(calls[0].start, 0.0);
    // The body named neither force_cfr nor a preset: the flag defaults to true and the options to
    // a default TranscodeOptions.
    EXPECT_TRUE(calls[0].force_cfr);
    EXPECT_EQ(calls[0].options, TranscodeOptions{});

    // JSON has no infinity, so a stream of unbounded length must be answered with a null duration.
    duration = std::numeric_limits<double>::infinity();
    r = play({{"file_path", (watched() / "film.mkv").string()}, {"start_position", 30.5}, {"quality_preset", "2160p"},
              {"force_cfr", false}});
    EXPECT_TRUE(body_json(r)["duration"].is_null());
    // The preset "2160p" reaches the service under the name "4k", with "25M" beside it.
    EXPECT_EQ(calls[1].options, (TranscodeOptions{"4k", "25M", false}));
    EXPECT_FALSE(calls[1].force_cfr);
    EXPECT_EQ(calls[1].start, 30.5);

    fail_with = "Transcode start was superseded";
    r = play({{"file_path", (watched() / "film.mkv").string()}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(body_json(r)["detail"], "Failed to start transcode: Transcode start was superseded");

    // Three starts are recorded by now, the failed one included. fail_with stays set, so a play
    // that did reach the service would answer 500 rather than the 404 and 403 expected below.
    const std::size_t before = calls.size();
    // Nothing at a path inside the watched folder: not found. Outside it, whether or not something
    // exists there, the same refusal.
    auto gone = play({{"file_path", (watched() / "gone.mkv").string()}});
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(body_json(gone)["detail"], "Video file not found");
    EXPECT_EQ(play({{"file_path", (media.path() / "elsewhere.mkv").string()}}).status, 403u);
    std::ofstream(media.path() / "there.mkv") << "x";
    EXPECT_EQ(play({{"file_path", (media.path() / "there.mkv").string()}}).status, 403u);
    EXPECT_EQ(calls.size(), before) << "nothing started for a refused path";

    auto stopped = h.send({"POST", "/api/settings/transcode/stop"});
    EXPECT_EQ(body_json(stopped), json::parse(R"({"message":"All transcode streams stopped","success":true})"));
    EXPECT_EQ(stops, 1);
}

TEST_F(ScriptedTranscodes, StreamFilesByOnePlainNameWithTheirTypes) {
    // Each file holds its own name as content, so the body shows which file was served.
    for (const char* name : {"playlist.m3u8", "segment_0.ts", "segment_0.m4s", "init.mp4", "playlist.M3U8", "ts"})
        std::ofstream(stream_dir() / name) << name;
    // One level above the stream folder, exactly where the encoded "../secret.txt" below would
    // lead.
    std::ofstream(media.path() / "secret.txt") << "secret";
    // The extension is matched by case and needs its dot: "playlist.M3U8" and a file named just
    // "ts" are served, but as plain octet streams.
    const std::pair<const char*, const char*> served[] = {
        {"playlist.m3u8", "application/vnd.apple.mpegurl"}, {"segment_0.ts", "video/mp2t"},
        {"segment_0.m4s", "video/iso.segment"},             {"init.mp4", "video/mp4"},
        {"playlist.M3U8", "application/octet-stream"},      {"ts", "application/octet-stream"},
    };
    for (auto [name, type] : served) {
        auto r = h.send({"GET", std::string("/api/settings/transcode/stream/s1/") + name});
        ASSERT_EQ(r.status, 200u) << name;
        EXPECT_EQ(r.headers.get("content-type"), type) << name;
        EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, must-revalidate") << name;
        EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*") << name;
        EXPECT_EQ(body_text(r), name);
    }
    // The escapes decode to a slash, to ".." and to a backslash; the last two are names for which
    // no file was made. All get the same 404.
    for (const char* name : {"..%2Fsecret.txt", "%2E%2E", "a%5Cb", "missing.ts", "..."}) {
        auto r = h.send({"GET", std::string("/api/settings/transcode/stream/s1/") + name});
        EXPECT_EQ(r.status, 404u) << name;
        EXPECT_EQ(body_text(r).find("secret"), std::string::npos) << name;
    }
    auto unknown = h.send({"GET", "/api/settings/transcode/stream/nope/playlist.m3u8"});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(body_json(unknown)["detail"], "Stream not found");
}

TEST(SubtitleRoutes, RefusedWhileTheAddonIsNotRunning) {
    testing::ApiHarness h;
    // This path does not exist, yet the answer is 503: the add-on is checked before the file is
    // looked for.
    auto generate = h.send_json("POST", "/api/settings/whisper/generate", {{"file_path", "/nowhere/clip.mp4"}});
    EXPECT_EQ(generate.status, 503u);
    EXPECT_EQ(body_json(generate)["detail"], "Whisper addon is not running. Install and start it first.");
    EXPECT_EQ(h.send({"POST", "/api/settings/whisper/stop"}).status, 503u);
    // An empty body gets 422 even with the add-on down, so the body's shape is checked first of
    // all.
    EXPECT_EQ(h.send_json("POST", "/api/settings/whisper/generate", json::object()).status, 422u);
    auto install = h.send({"POST", "/api/settings/whisper/install"});
    EXPECT_EQ(install.status, 500u);
    // Only the fixed prefix is compared; the cause that follows it is left open.
    EXPECT_TRUE(body_json(install)["detail"].get<std::string>().starts_with("Failed to install whisper addon: "));
}

}  // namespace
}  // namespace mirrowdale::routes::settings
