// Installation from an offline wheelhouse of stand-in wheels, pinned by hash locks: a plain
// sidecar, and the automatic tagger's CUDA and CPU deployments as the stand-in's switch decides.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "services/addons/deployment.hpp"
#include "services/addons/manager.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::addons {
namespace {

namespace fs = std::filesystem;

struct InstallTest : ::testing::Test {
    testing::TempDir tmp{"addon-install"};
    fs::path data = tmp / "data";

    InstallTest() {
        const std::string script = std::string(MIRROWDALE_SOURCE_DIR) + "/tests/services/addons/make_wheelhouse.py";
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + (tmp / "house").string() + "'").c_str()), 0);
        setenv("PIP_NO_INDEX", "1", 1);
        setenv("PIP_FIND_LINKS", (tmp / "house" / "wheels").c_str(), 1);
        setenv("MIRROWDALE_ADDON_LOCK_DIR", (tmp / "house" / "locks").c_str(), 1);
    }
    ~InstallTest() override {
        for (auto name : {"PIP_NO_INDEX", "PIP_FIND_LINKS", "MIRROWDALE_ADDON_LOCK_DIR", "STANDIN_CUDA"}) unsetenv(name);
    }
    std::string read(const fs::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool imports(const std::string& id, const std::string& module) {
        auto python = data / "addons" / id / "venv" / "bin" / "python";
        return std::system(("'" + python.string() + "' -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
    }
};

TEST_F(InstallTest, SidecarInstallsFromTheWheelhouseAndRefusesATamperedWheel) {
    AddonManager manager(data);
    ASSERT_TRUE(manager.install_addon("whisper-subtitles")) << "see the log";
    EXPECT_TRUE(manager.is_installed(*find_addon("whisper-subtitles")));
    EXPECT_TRUE(imports("whisper-subtitles", "faster_whisper"));
    EXPECT_TRUE(manager.status("whisper-subtitles")->is(AddonStatus::Kind::Installed));

    // A wheel that no longer matches its locked hash is refused by pip; nothing is reported done.
    fs::remove_all(data / "addons");
    std::ofstream(tmp / "house" / "wheels" / "numpy-0.1-py3-none-any.whl", std::ios::app) << "tampered";
    AddonManager again(data);
    auto failed = again.install_addon("whisper-subtitles");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("pip install failed: ")) << failed.error();
    EXPECT_NE(failed.error().find("HASH"), std::string::npos) << failed.error();
    // A failed install leaves the add-on not installed, now and after a restart, and the next
    // install tries again instead of answering that it is done.
    EXPECT_FALSE(again.is_installed(*find_addon("whisper-subtitles")));
    EXPECT_TRUE(again.status("whisper-subtitles")->is(AddonStatus::Kind::NotInstalled));
    EXPECT_FALSE(AddonManager(data).is_installed(*find_addon("whisper-subtitles")));
    auto retried = again.install_addon("whisper-subtitles");
    ASSERT_FALSE(retried);
    EXPECT_TRUE(retried.error().starts_with("pip install failed: ")) << retried.error();
}

TEST_F(InstallTest, TaggerDeploysCudaWhenItsProbePassesAndFallsBackToCpu) {
    setenv("STANDIN_CUDA", "1", 1);
    AddonManager manager(data);
    ASSERT_TRUE(manager.install_addon("auto-tagger"));
    const fs::path folder = data / "addons" / "auto-tagger";
    auto cuda = read_dependency_deployment(folder);
    ASSERT_TRUE(cuda);
    EXPECT_EQ(cuda->runtime, "cuda");
    EXPECT_EQ(cuda->installed_revision, cuda->desired_revision);
    EXPECT_FALSE(cuda->warning);
    EXPECT_TRUE(fs::exists(folder / "app.py"));
    EXPECT_TRUE(fs::exists(folder / "runtime_probe.py"));
    EXPECT_NE(read(folder / "dependency-deployment.json").find("\n  \"desired_revision\": "), std::string::npos);

    // Without the accelerator the repair proves the GPU build wrong and puts the CPU build back.
    setenv("STANDIN_CUDA", "0", 1);
    ASSERT_TRUE(manager.repair_addon_sources("auto-tagger"));
    auto cpu = read_dependency_deployment(folder);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->runtime, "cpu");
    EXPECT_EQ(cpu->installed_revision, package_set_revision(cpu_package_set(addon_pip_packages(*find_addon("auto-tagger")))));
    EXPECT_EQ(cpu->warning,
              "GPU runtime probe failed: ONNX Runtime GPU preload failed: libcudart.so.12: cannot open shared object "
              "file; restored the verified CPU inference runtime; use Repair to retry CUDA");
    // The recorded fallback holds: a start's check installs nothing and keeps the warning.
    ASSERT_TRUE(ensure_tagger_dependencies(folder, folder / "venv", addon_pip_packages(*find_addon("auto-tagger"))));
    EXPECT_EQ(read_dependency_deployment(folder)->warning, cpu->warning);
}

TEST(DeploymentRecord, UnreadableOrIncompleteRecordsCountAsMissing) {
    testing::TempDir tmp{"deployment-record"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"not json", false},
        {R"({"desired_revision":"a","installed_revision":"b","runtime":"cpu"})", false},
        {R"({"desired_revision":"a","installed_revision":"b","runtime":"cpu","probe":{}})", true},
        {R"({"desired_revision":"a","installed_revision":"b","runtime":"cpu","probe":{},"warning":null})", true},
    };
    for (const auto& [text, readable] : cases) {
        std::ofstream(tmp / "dependency-deployment.json", std::ios::trunc) << text;
        EXPECT_EQ(read_dependency_deployment(tmp.path()).has_value(), readable) << text;
    }
    // A record whose probe proves nothing is made again.
    EXPECT_TRUE(deployment_needs_reconcile(tmp.path(), "a", "b"));
}

}  // namespace
}  // namespace mirrowdale::services::addons
