#pragma once
// Shared fixtures of the restoration add-on tests: a valid deployment record, a deployment folder
// holding the stand-in probe, and small file helpers.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "services/lada/install.hpp"
#include "services/lada/records.hpp"

namespace mirrowdale::services::lada::fixture {

// The commits the tests' release names.
inline constexpr std::string_view kPinnedLadaUpstreamRevision = "8d4c1f0b2e7a94d3c6b5a01f9e8d7c6b5a4f3e2d";
inline constexpr std::string_view kPinnedLadaModelRevision = "3a9e7c5b1d2f40e8a6c4b2d0f1e3a5c7b9d8e6f4";

// A host whose release names those commits, as a build given a release has; tests that change
// the host put this one back.
inline LadaHost pinned_host() {
    LadaHost host;
    LadaReleaseTrust trust;
    trust.release_url = "https://releases.example/lada/v0.1.0";
    trust.upstream_revision = std::string(kPinnedLadaUpstreamRevision);
    trust.model_revision = std::string(kPinnedLadaModelRevision);
    host.release = std::move(trust);
    return host;
}

struct PinnedReleaseEnvironment : ::testing::Environment {
    void SetUp() override { set_lada_host(pinned_host()); }
};
inline ::testing::Environment* const kPinnedReleaseEnvironment =
    ::testing::AddGlobalTestEnvironment(new PinnedReleaseEnvironment);

inline constexpr std::string_view kFakeProbe = MIRROWDALE_SOURCE_DIR "/tests/services/lada/fake_lada_probe.py";
inline const std::string kDigest(64, 'a');

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline LadaBackendCompatibility compatibility() {
    return {{"linux_x86_64_cuda", "cu128", 570}, {"linux_x86_64_xpu", {"i915", "xe"}, true}};
}

// A deployment of `root` for CUDA that passes every compatibility check.
inline LadaDeployment valid_deployment(const std::filesystem::path& root, LadaBackend backend = LadaBackend::Cuda) {
    LadaDeployment d;
    d.addon_version = std::string(kRequiredLadaAddonVersion);
    d.protocol_version = kLadaProtocolVersion;
    d.upstream_revision = std::string(kPinnedLadaUpstreamRevision);
    d.model_revision = std::string(kPinnedLadaModelRevision);
    d.backend_compatibility = compatibility();
    d.selected_backend = backend;
    d.selected_package = backend == LadaBackend::Cuda ? "linux_x86_64_cuda" : "linux_x86_64_xpu";
    d.artifact_sha256 = {{"linux_x86_64_common", kDigest}, {d.selected_package, kDigest}, {"model_bundle", kDigest}};
    d.executable = root / "runtime/bin/mirrowdale-lada-sidecar";
    d.probe_config = root / "probe.json";
    return d;
}

// Lays out a deployment in `root`: the stand-in probe as the runtime, its mode, a probe
// configuration without models and `deployment.json`.
inline LadaDeployment install_fake_deployment(const std::filesystem::path& root, std::string_view mode,
                                              LadaBackend backend = LadaBackend::Cuda) {
    namespace fs = std::filesystem;
    LadaDeployment d = valid_deployment(root, backend);
    fs::create_directories(d.executable.parent_path());
    fs::copy_file(std::string(kFakeProbe), d.executable, fs::copy_options::overwrite_existing);
    write_file(d.executable.parent_path() / "fake-mode", mode);
    write_file(d.probe_config, std::string(R"({"protocol_version": 1, "upstream_revision": ")") +
                                   std::string(kPinnedLadaUpstreamRevision) + R"(", "model_revision": ")" +
                                   std::string(kPinnedLadaModelRevision) + R"(", "models": []})");
    write_file(root / "deployment.json", *serialize_lada_deployment(d));
    return d;
}

}  // namespace mirrowdale::services::lada::fixture
