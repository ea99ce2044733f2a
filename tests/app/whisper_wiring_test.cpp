// The native player's whisper service against a stand-in subtitle add-on on loopback that answers
// from a table and records what reached it: generation goes through the web player's operation
// (watched directory, resolved path, the whisper section as configuration, the add-on's token),
// and the status query reads the add-on's answers as the job expects them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "app/whisper_wiring.hpp"
#include "native_video/whisper_job.hpp"
#include "state/addon_seam.hpp"
#include "support/api_harness.hpp"
#include "support/svp_addon_stub.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::app {
namespace {

namespace fs = std::filesystem;
using util::json;

// Each test gets its own database, settings, stub process and runtime. Control goes from the
// installed service through the add-on operations to the stub over HTTP, while stub_dir carries
// the stub's answers in and its request log out.
class NativeWhisperService : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(media.path() / "films");
        std::ofstream(clip()) << "video";
        // The generated path must lie below a row of this table, so the clip's folder is entered
        // as the watched directory.
        h.exec(fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')",
                           (media.path() / "films").string()));
        h.write_settings(R"({"whisper": {"language": "en"}})");
        // An empty answer table is written first, so the file is there when the stub starts.
        std::ofstream(stub_dir.path() / "answers.json") << answers.dump();
        auto started = mirrowdale::testing::start_svp_addon_stub(stub_dir.path());
        const std::string port = started.port;
        // The child is stored before the port is asserted, so TearDown can still end the process
        // when that assertion stops SetUp.
        stub.emplace(std::move(started.child));
        ASSERT_FALSE(port.empty());
        state::AddonOps ops;
        // The operations capture the fixture and read `running` on each call, so a test can switch
        // the add-on off midway without installing them again.
        ops.presence = [this](std::string_view) { return state::AddonPresence{true, running}; };
        ops.base_url = [this, port](std::string_view) -> std::optional<std::string> {
            if (!running) return std::nullopt;
            return "http://127.0.0.1:" + port + "/";
        };
        ops.headers = [](std::string_view) { return state::AddonHeaders{{"x-mirrowdale-addon-token", "t0k"}}; };
        h.state()->addon_seam->install_addon_ops(std::move(ops));
        install_native_whisper_service(runtime.executor(), h.state());
        runtime.start();
    }
    void TearDown() override {
        // The service was installed with this runtime's executor and this harness's state, so it
        // is taken out before either goes away. The stub is optional because SetUp may stop before
        // it is set.
        native_video::set_whisper_service({});
        if (stub) stub->kill_group();
        runtime.stop();
    }
    std::string clip() const { return (media.path() / "films" / "clip.mp4").string(); }
    // Answers accumulate: the whole table is written again with the new entry, and the running
    // stub picks it up for later requests.
    void answer(const std::string& path, int status, std::string body) {
        answers[path] = json{{"status", status}, {"body", std::move(body)}};
        std::ofstream(stub_dir.path() / "answers.json") << answers.dump();
    }
    // The log holds one JSON document per line in order of arrival, so back() is the latest
    // request. A log that does not exist yet gives an empty list.
    std::vector<json> requests() {
        std::vector<json> out;
        std::ifstream in(stub_dir.path() / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    testing::TempDir media{"mirrowdale-native-whisper"};
    testing::TempDir stub_dir{"mirrowdale-whisper-stub"};
    testing::ApiHarness h;
    util::Runtime runtime{1};
    std::optional<util::Child> stub;
    json answers = json::object();
    bool running = true;
};

TEST_F(NativeWhisperService, GenerationGoesThroughTheWatchedDirectoryCheck) {
    answer("/whisper/generate", 200, R"({"success": true})");
    auto service = native_video::whisper_service();
    auto started = service.generate({{"file_path", clip()}, {"image_id", 4}, {"start_position", 12.5}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE((*started)["stream_id"].is_string());
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/whisper/generate");
    // The logged body is text inside the log's JSON, so it needs a second parse.
    json body = json::parse(sent[0]["body"].get<std::string>());
    // The add-on gets the path with links resolved. Comparing against the plain clip() path would
    // fail where the temporary folder is reached through a link.
    EXPECT_EQ(body["file_path"], fs::canonical(clip()).string());
    // The id handed to the caller must be the one the add-on knows, or later status queries would
    // ask for another stream.
    EXPECT_EQ(body["stream_id"], (*started)["stream_id"]);
    EXPECT_EQ(body["image_id"], 4);
    EXPECT_EQ(body["start_position"], 12.5);
    // The language comes from the settings written in SetUp, not from the request.
    EXPECT_EQ(body["config"]["language"], "en");

    // A file outside the watched directories is refused before the add-on is asked.
    testing::TempDir elsewhere{"mirrowdale-outside"};
    // The file really exists, so the refusal is about where it lies and not about a missing file.
    std::ofstream(elsewhere.path() / "other.mp4") << "video";
    auto refused = service.generate({{"file_path", (elsewhere.path() / "other.mp4").string()}, {"image_id", 0}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Path is not within a watched directory"), std::string::npos) << refused.error();
    // The count is still that of the first generation: the refused call sent nothing.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(NativeWhisperService, StatusQueriesReadTheAddonsAnswers) {
    answer("/whisper/status/done", 200, R"({"state": "completed", "cue_path": "/v/clip.vtt", "language": "ja"})");
    answer("/whisper/status/gone", 404, R"({"detail": "Stream not found"})");
    // This body is not JSON, which tests the parse step rather than the handling of a reported
    // detail.
    answer("/whisper/status/broken", 502, "<html>");
    auto service = native_video::whisper_service();
    auto done = service.query_status("done");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["cue_path"], "/v/clip.vtt");
    EXPECT_EQ(service.query_status("gone").error(), "Internal error: Stream not found");
    // rfind with position 0 is a prefix test. The text after the prefix is left open.
    EXPECT_EQ(service.query_status("broken").error().rfind("Internal error: Invalid Whisper status: ", 0), 0u);
    EXPECT_EQ(requests().back()["target"], "/whisper/status/broken");

    // The stub still runs and still has an answer for "done", so the errors below come from the
    // presence and address operations, not from a failed connection.
    running = false;
    EXPECT_EQ(service.query_status("done").error(),
              "Service unavailable: Whisper addon is not running. Install and start it first.");
    EXPECT_EQ(service.generate({{"file_path", clip()}}).error(),
              "Service unavailable: Whisper addon is not running. Install and start it first.");
}

}  // namespace
}  // namespace mirrowdale::app
