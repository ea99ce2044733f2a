// The add-on view carries what the tagger's last dependency deployment settled on, so that a
// fall-back to the CPU runtime is told while the add-on is stopped and its health cannot be asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/api_harness.hpp"

namespace mirrowdale::routes {
namespace {

using mirrowdale::testing::ApiHarness;
using mirrowdale::testing::body_json;
using util::json;

TEST(AddonDeploymentView, ACpuFallBackIsToldWithoutTheAddonRunning) {
    ApiHarness api;
    EXPECT_FALSE(body_json(api.send({"GET", "/api/addons/auto-tagger"}))["addon"].contains("deployment"));

    const auto folder = api.data_dir() / "addons" / "auto-tagger";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "dependency-deployment.json") << json{
        {"desired_revision", "abc"},
        {"installed_revision", "cpu-1"},
        {"runtime", "cpu"},
        {"probe", json::object()},
        {"warning",
         "CUDA packages failed; using the CPU runtime"}}.dump();
    const auto view = body_json(api.send({"GET", "/api/addons/auto-tagger"}))["addon"];
    EXPECT_EQ(view["deployment"], json({{"desired_revision", "abc"},
                                        {"installed_revision", "cpu-1"},
                                        {"runtime", "cpu"},
                                        {"warning", "CUDA packages failed; using the CPU runtime"}}));

    // A record that cannot be read is no deployment.
    std::ofstream(folder / "dependency-deployment.json", std::ios::trunc) << "{";
    EXPECT_FALSE(body_json(api.send({"GET", "/api/addons/auto-tagger"}))["addon"].contains("deployment"));
}

}  // namespace
}  // namespace mirrowdale::routes
