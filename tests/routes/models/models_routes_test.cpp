// The model routes through the router: the catalogue on a fresh data folder, unknown names, body
// refusals, and models whose files are already on disk (or were removed after a download).

#include <gtest/gtest.h>

#include <filesystem>

#include "support/api_harness.hpp"
#include "support/files.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::models {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::body_text;
using testing::write_file;
using util::json;

json body_json(const http::Response& r) { return json::parse(testing::body_text(r)); }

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
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"}));
    EXPECT_EQ(models[0]["display_name"], "ViT V3");
    EXPECT_EQ(models[0]["files"], (json{"model.onnx", "selected_tags.csv"}));
    EXPECT_EQ(models[0]["model_dir"], (h.data_dir() / "models/tagger/vit-v3").string());
    EXPECT_EQ(models[3]["model_dir"], (h.data_dir() / "models/age-detector").string());
}

TEST(ModelRoutes, RefusesUnknownNamesAndBadBodies) {
    ApiHarness h;
    auto post = h.send_json("POST", "/api/settings/models/download", {{"model_name", "VIT-V3"}});
    EXPECT_EQ(post.status, 400u);
    EXPECT_EQ(body_json(post)["detail"], "Unknown model 'VIT-V3'");
    auto progress = h.send({"GET", "/api/settings/models/VIT-V3/progress"});
    EXPECT_EQ(progress.status, 400u);
    EXPECT_EQ(body_json(progress)["detail"], "Unknown model 'VIT-V3'");
    for (std::string body : {R"({})", R"({"model_name": 3})", R"({"model_name": "a", "model_name": "b"})", "nope"}) {
        auto r = h.send(
            {"POST", "/api/settings/models/download", "127.0.0.1", {{"content-type", "application/json"}}, body});
        EXPECT_GE(r.status, 400u) << body;
        EXPECT_LT(r.status, 500u) << body;
    }
}

TEST(ModelRoutes, FilesOnDiskAnswerDownloadedWithoutARequest) {
    ApiHarness h;
    const fs::path dir = h.data_dir() / "models/tagger/vit-v3";
    write_file(dir / "model.onnx", "weights");
    write_file(dir / "selected_tags.csv", "tags");
    // No hub is reachable from here: a request would fail the record.
    auto post = h.send_json("POST", "/api/settings/models/download", {{"model_name", "vit-v3"}, {"other", 1}});
    ASSERT_EQ(post.status, 200u) << body_text(post);
    EXPECT_EQ(body_json(post), (json{{"model_name", "vit-v3"}, {"status", "downloaded"}}));
    auto shown = body_json(h.send({"GET", "/api/settings/models/vit-v3/progress"}));
    EXPECT_EQ(shown["status"], "downloaded");
    EXPECT_EQ(shown["progress"], 100.0);
    EXPECT_EQ(shown["on_disk"], true);

    // Files removed after the download: the record still says downloaded, the disk says otherwise.
    fs::remove(dir / "selected_tags.csv");
    shown = body_json(h.send({"GET", "/api/settings/models/vit-v3/progress"}));
    EXPECT_EQ(shown["status"], "downloaded");
    EXPECT_EQ(shown["on_disk"], false);
}

}  // namespace
}  // namespace mirrowdale::routes::models
