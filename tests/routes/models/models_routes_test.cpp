// The model routes through the router: the catalogue on a fresh data folder, unknown names, body
// refusals, and models whose files are already on disk (or were removed after a download).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/api_harness.hpp"
#include "support/files.hpp"
#include "support/https_file_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::models {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::body_text;
using testing::write_file;
using util::json;

// Parsing throws on a body that is not JSON, so a malformed reply fails the test at this call
// instead of passing on as an empty value.
json body_json(const http::Response& r) { return json::parse(testing::body_text(r)); }

// Nothing has been written to the data folder yet, so the entries must show the idle state: no
// progress, no error and no pinned revision.
TEST(ModelRoutes, ListsTheCatalogueFromTheDisk) {
    ApiHarness h;
    auto listed = h.send({"GET", "/api/settings/models"});
    ASSERT_EQ(listed.status, 200u) << body_text(listed);
    const json models = body_json(listed)["models"];
    std::vector<std::string> names;
    for (auto& m : models) {
        names.push_back(m["name"]);
        EXPECT_EQ(m["status"], "not_downloaded");
        EXPECT_EQ(m["progress"], 0.0);
        EXPECT_EQ(m["on_disk"], false);
        EXPECT_TRUE(m["error"].is_null());
        EXPECT_TRUE(m["pinned_revision"].is_null());
    }
    // Comparing whole vectors fixes the order as well as the names; the checks on models[0] and
    // models[3] below depend on that order.
    EXPECT_EQ(names, (std::vector<std::string>{"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"}));
    EXPECT_EQ(models[0]["display_name"], "ViT V3");
    EXPECT_EQ(models[0]["files"], (json{"model.onnx", "selected_tags.csv"}));
    // Tagger models sit one level deeper, under models/tagger, while the age detector has its
    // folder directly under models.
    EXPECT_EQ(models[0]["model_dir"], (h.data_dir() / "models/tagger/vit-v3").string());
    EXPECT_EQ(models[3]["model_dir"], (h.data_dir() / "models/age-detector").string());
}

// The program's model hub setting pointed at a stand-in hub on loopback: the first download of a
// tagger model ends downloaded and its pin is recorded.
TEST(ModelRoutes, DownloadFromTheHubTheSettingNamesRecordsThePin) {
    testing::TempDir hub_dir;
    write_file(hub_dir.path() / "root" / "model.onnx", std::string(40'000, 'w'));
    write_file(hub_dir.path() / "root" / "selected_tags.csv", "tag_id,name,category,count\n0,general,9,1\n");
    // The progress reply and pins.json must both show this revision at the end.
    write_file(hub_dir.path() / "root" / ".commit", "00112233445566778899aabbccddeeff00112233");
    testing::HttpsFileServer hub(hub_dir.path(), hub_dir.path() / "root");
    ::setenv("MIRROWDALE_MODEL_HUB", hub.url("hub").c_str(), 1);
    ::setenv("MIRROWDALE_MODEL_HUB_CA", hub.ca().c_str(), 1);
    // The harness has to be built between setenv and unsetenv: the hub setting must be picked up
    // here, because both variables are gone before the download is asked for. Unsetting them keeps
    // them from reaching later tests in the same process.
    ApiHarness h;
    ::unsetenv("MIRROWDALE_MODEL_HUB");
    ::unsetenv("MIRROWDALE_MODEL_HUB_CA");
    auto started = h.send_json("POST", "/api/settings/models/download", {{"model_name", "vit-v3"}});
    ASSERT_EQ(started.status, 200u) << body_text(started);
    // The reply reports a download still under way, so the outcome has to be polled for.
    EXPECT_EQ(body_json(started), (json{{"model_name", "vit-v3"}, {"status", "downloading"}}));
    json status;
    // At most 600 rounds of 50 ms, about 30 seconds of waiting. Any status other than
    // "downloading" ends the loop, so a failed download is reported at once with its full record
    // rather than after the limit.
    for (int i = 0; i < 600; ++i) {
        status = body_json(h.send({"GET", "/api/settings/models/vit-v3/progress"}));
        if (status["status"] != "downloading") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status["status"], "downloaded") << status.dump();
    EXPECT_EQ(status["on_disk"], true);
    EXPECT_EQ(status["pinned_revision"], "00112233445566778899aabbccddeeff00112233");
    const json pins = json::parse(testing::read_file(h.data_dir() / "models" / "pins.json"));
    EXPECT_EQ(pins["vit-v3"]["revision"], "00112233445566778899aabbccddeeff00112233");
    // One digest for each of the two files served, the model and its tag list.
    EXPECT_EQ(pins["vit-v3"]["sha256"].size(), 2u);
}

TEST(ModelRoutes, RefusesUnknownNamesAndBadBodies) {
    ApiHarness h;
    // Names are matched by exact case: "vit-v3" is in the catalogue, "VIT-V3" is not, and the
    // error repeats the name as it was sent.
    auto post = h.send_json("POST", "/api/settings/models/download", {{"model_name", "VIT-V3"}});
    EXPECT_EQ(post.status, 400u);
    EXPECT_EQ(body_json(post)["detail"], "Unknown model 'VIT-V3'");
    auto progress = h.send({"GET", "/api/settings/models/VIT-V3/progress"});
    EXPECT_EQ(progress.status, 400u);
    EXPECT_EQ(body_json(progress)["detail"], "Unknown model 'VIT-V3'");
    // In turn: a missing name, a name of the wrong type, a repeated key, and text that is not
    // JSON. Any 4xx status will do; a success or a server error will not.
    for (std::string body : {R"({})", R"({"model_name": 3})", R"({"model_name": "a", "model_name": "b"})", "nope"}) {
        auto r = h.send(
            {"POST", "/api/settings/models/download", "127.0.0.1", {{"content-type", "application/json"}}, body});
        EXPECT_GE(r.status, 400u) << body;
        EXPECT_LT(r.status, 500u) << body;
    }
}

TEST(ModelRoutes, FilesOnDiskAnswerDownloadedWithoutARequest) {
    ApiHarness h;
    // This is the folder the catalogue reports as model_dir for this model.
    const fs::path dir = h.data_dir() / "models/tagger/vit-v3";
    write_file(dir / "model.onnx", "weights");
    write_file(dir / "selected_tags.csv", "tags");
    // No hub is reachable from here: a request would fail the record.
    auto post = h.send_json("POST", "/api/settings/models/download", {{"model_name", "vit-v3"}, {"other", 1}});
    ASSERT_EQ(post.status, 200u) << body_text(post);
    // The first answer is already "downloaded", with no "downloading" stage, and the extra key
    // "other" in the request is ignored.
    EXPECT_EQ(body_json(post), (json{{"model_name", "vit-v3"}, {"status", "downloaded"}}));
    auto shown = body_json(h.send({"GET", "/api/settings/models/vit-v3/progress"}));
    EXPECT_EQ(shown["status"], "downloaded");
    EXPECT_EQ(shown["progress"], 100.0);
    EXPECT_EQ(shown["on_disk"], true);

    // Files removed after the download: the record still says downloaded, the disk says otherwise.
    fs::remove(dir / "selected_tags.csv");
    shown = body_json(h.send({"GET", "/api/settings/models/vit-v3/progress"}));
    EXPECT_EQ(shown["status"], "downloaded");
    // One missing file out of two is enough to turn this false, although model.onnx is still
    // there.
    EXPECT_EQ(shown["on_disk"], false);
}

}  // namespace
}  // namespace mirrowdale::routes::models
