// Subtitle generation through the real subtitle add-on, served by uvicorn on loopback with the
// stand-in speech model: the routes send the add-on's token, and the WebVTT file and the event
// stream come back through the relays.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "state/addon_seam.hpp"
#include "support/api_harness.hpp"
#include "support/free_port.hpp"
#include "util/json.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::settings {
namespace {

namespace fs = std::filesystem;
using testing::body_json;
using testing::body_text;
using util::json;

// Runs a real uvicorn child and sends requests through the app's own routes to it. The fixture
// starts the child, points the app's add-on operations at its port, waits for an answer and
// renders a short clip. One test follows a single job: generate returns two URLs, the event stream
// is opened, a gate file is written, the stream is drained and the subtitle file is fetched. The
// other test swaps in operations without headers. The token below goes both into the child's
// environment and into the app's header, and the two must match.
constexpr const char* kToken = "relay-test-token";

using mirrowdale::testing::free_port;

// Every piece of a streamed body, until it ends.
std::string drain(http::Response& response) {
    // A body that is not a ChunkStream is already complete, so body_text can return it, for
    // instance when a route answers with an error instead of a stream.
    auto* stream = std::get_if<http::ChunkStream>(&response.body);
    if (!stream) return body_text(response);
    std::string all;
    for (;;) {
        // A fresh context for each piece, because an io_context whose run() has finished stays
        // stopped until it is restarted. This thread drives the coroutine, so run() must come
        // before get(), which would otherwise wait forever.
        boost::asio::io_context io;
        auto piece = boost::asio::co_spawn(io, stream->next(), boost::asio::use_future);
        io.run();
        auto got = piece.get();
        // Only an empty optional ends the stream; an empty string is just a piece that adds
        // nothing.
        if (!got) return all;
        all += *got;
    }
}

class SubtitleRelay : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path addon = fs::path(MIRROWDALE_SOURCE_DIR) / "addons" / "whisper-subtitles";
        port = free_port();
        util::SpawnOptions options;
        options.argv = {"/usr/bin/python3",   "-m",          "uvicorn", "app:app", "--host", "127.0.0.1", "--port",
                        std::to_string(port), "--log-level", "warning"};
        options.working_dir = addon;
        // PYTHONPATH puts the stubs directory ahead of installed packages, so a stub wins over an
        // installed module of the same name. The gate path is handed over before its directory
        // exists.
        options.env_set = {{"PYTHONPATH", (addon / "tests" / "stubs").string()},
                           {"MIRROWDALE_ADDON_TOKEN", kToken},
                           {"STANDIN_WHISPER_GATE", (tmp() / "gate").string()}};
        options.own_process_group = true;
        addon_process.emplace(util::spawn(options).value());
        // Must precede the wait loop, whose probe goes through the app and needs the base URL.
        use_ops({{"x-mirrowdale-addon-token", kToken}});
        // Ready once it answers (even a refusal).
        for (int i = 0; i < 300 && h.send({"GET", "/api/settings/whisper/vtt/x/subtitles.vtt"}).status == 503; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        // Also creates tmp() itself, which the gate file needs later.
        fs::create_directories(tmp() / "videos");
        h.exec(fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", (tmp() / "videos").string()));
        clip = (tmp() / "videos" / "talk.mp4").string();
        // Two seconds at 5 frames a second gives about ten 64x48 frames, plus a sine tone as the
        // audio track.
        const auto made = std::system(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                                  "testsrc=duration=2:size=64x48:rate=5 -f lavfi -i "
                                                  "sine=duration=2 -shortest -pix_fmt yuv420p '{}'",
                                                  clip)
                                          .c_str());
        ASSERT_EQ(made, 0);
    }
    fs::path tmp() const { return h.data_dir() / "relay"; }
    // The headers are copied into the lambda because the parameter is gone once this returns. A
    // second call replaces the operations installed in SetUp.
    void use_ops(state::AddonHeaders headers) {
        state::AddonOps ops;
        ops.presence = [](std::string_view) { return state::AddonPresence{true, true}; };
        ops.base_url = [this](std::string_view) { return fmt::format("http://127.0.0.1:{}", port); };
        ops.headers = [headers](std::string_view) { return headers; };
        h.state()->addon_seam->install_addon_ops(std::move(ops));
    }

    testing::ApiHarness h;
    std::uint16_t port = 0;
    std::optional<util::Child> addon_process;
    std::string clip;
};

TEST_F(SubtitleRelay, GeneratesThroughTheAddonAndRelaysItsFileAndEvents) {
    auto started = h.send_json("POST", "/api/settings/whisper/generate", {{"file_path", clip}, {"language", "en"}});
    ASSERT_EQ(started.status, 200u) << body_text(started);
    const auto answer = body_json(started);
    const std::string events_url = answer["events_url"], vtt_url = answer["vtt_url"];

    auto events = h.send({"GET", events_url});
    ASSERT_EQ(events.status, 200u) << body_text(events);
    EXPECT_EQ(events.headers.get("content-type"), "text/event-stream");
    // drain blocks until the stream ends, so the gate has to be opened before it is called.
    std::ofstream(tmp() / "gate") << "open";
    const auto frames = drain(events);
    EXPECT_NE(frames.find(R"("type": "started")"), std::string::npos) << frames;
    EXPECT_NE(frames.find(R"("text": "hello")"), std::string::npos) << frames;
    EXPECT_NE(frames.find(R"("type": "completed")"), std::string::npos) << frames;

    auto vtt = h.send({"GET", vtt_url});
    EXPECT_EQ(vtt.status, 200u);
    EXPECT_EQ(vtt.headers.get("content-type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(body_text(vtt), "WEBVTT\n\n00:00:00.250 --> 00:00:01.000\nhello\n\n");

    // A stream the add-on does not know: its refusal comes through, labelled as the route says.
    auto unknown = h.send({"GET", "/api/settings/whisper/vtt/..%2F..%2Fhealth/subtitles.vtt"});
    // The id is one segment on the wire but decodes to ../../health. A 404 shows it was not
    // followed as a path to another route.
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.headers.get("content-type"), "text/vtt; charset=utf-8");
    auto no_events = h.send({"GET", "/api/settings/whisper/events/nope"});
    // The event route turns the add-on's 404 into a 500 that quotes its status and body, while the
    // file route above keeps the 404.
    EXPECT_EQ(no_events.status, 500u);
    EXPECT_EQ(body_json(no_events)["detail"],
              R"(Whisper addon SSE endpoint returned 404: {"detail":"Stream not found"})");
}

TEST_F(SubtitleRelay, WithoutTheTokenTheAddonRefusesEveryRoute) {
    // The child still expects kToken; only the app's side stops sending it.
    use_ops({});
    auto started = h.send_json("POST", "/api/settings/whisper/generate", {{"file_path", clip}});
    // The refusal surfaces as a 500 carrying the add-on's message here, but the file relay below
    // passes the 401 on unchanged.
    EXPECT_EQ(started.status, 500u);
    EXPECT_EQ(body_json(started)["detail"], "Missing or invalid add-on token");
    EXPECT_EQ(h.send({"GET", "/api/settings/whisper/vtt/x/subtitles.vtt"}).status, 401u);
}

}  // namespace
}  // namespace mirrowdale::routes::settings
