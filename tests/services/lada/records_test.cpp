// The restoration add-on's records and their state files: strict readers, the written form of
// `readiness.json` and its atomic replacement.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "services/lada/lada_fixture.hpp"
#include "services/lada/readiness.hpp"
#include "services/lada/records.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;

// Only the status and the configured backend are required. The other three fields come back empty
// when absent, and an unknown key such as "extra" is ignored.
TEST(LadaRecords, ReadinessDefaultsAndRequiredKeys) {
    auto minimal = parse_lada_readiness(R"({"status": "probing", "configured_backend": "xpu", "extra": [1]})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->status, LadaState::Probing);
    EXPECT_FALSE(minimal->reason);
    EXPECT_FALSE(minimal->active_backend);
    EXPECT_FALSE(minimal->probe_evidence);

    // Each text breaks one rule. "auto" is valid as the configured backend but not as the active
    // one, which has to name a concrete backend, and a repeated key is refused even when both
    // values agree.
    for (std::string_view text : {
             R"({"configured_backend": "auto"})",  // no status
             R"({"status": "ready"})",             // no configured backend
             R"({"status": "ready", "configured_backend": "auto", "active_backend": "auto"})",
             R"({"status": "ready", "configured_backend": "CUDA"})",
             R"({"status": "ready", "status": "ready", "configured_backend": "auto"})",  // duplicate key
             R"({"status": "ready", "configured_backend": "auto"} x)",                   // trailing text
         })
        EXPECT_FALSE(parse_lada_readiness(text)) << text;
}

TEST(LadaRecords, DeploymentArtifactsDefaultToEmptyAndOtherKeysAreRequired) {
    TempDir dir;
    LadaDeployment d = valid_deployment(dir.path());
    // Starting from the serializer's own output means that a refusal further down comes from the
    // single edit made there.
    json full = json::parse(*serialize_lada_deployment(d));
    full.erase("artifact_sha256");
    full["unknown"] = {1, 2};
    auto read = parse_lada_deployment(full.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->artifact_sha256.empty());
    EXPECT_EQ(read->executable, d.executable);
    for (const auto& key : {"addon_version", "protocol_version", "backend_compatibility", "selected_backend",
                            "selected_package", "executable", "probe_config"}) {
        // Each pass drops one key from a fresh copy, so the failures do not depend on each other.
        json missing = full;
        missing.erase(key);
        EXPECT_FALSE(parse_lada_deployment(missing.dump())) << key;
    }
    full["selected_backend"] = "auto";
    EXPECT_FALSE(parse_lada_deployment(full.dump()));
    // The valid backend is put back first, so the next refusal is due to the negative protocol
    // version alone.
    full["selected_backend"] = "cuda";
    full["protocol_version"] = -1;
    EXPECT_FALSE(parse_lada_deployment(full.dump()));
}

TEST(LadaRecords, ProbeReportDefaults) {
    // The text has no closing brace and no "ready" key, so each use below can append its own
    // ending.
    const std::string base = R"("protocol_version": 1, "upstream_revision": "u", "revision_compatible": true,
        "model_revision": "m", "model_revision_compatible": true, "weights_ready": true, "requested_backend": "Auto!")";
    auto report = parse_sidecar_probe_report("{" + base + R"(, "ready": false})");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->addon_version, "");
    EXPECT_TRUE(report->issues.empty());
    EXPECT_TRUE(report->backend_evidence.is_null());
    // The requested backend is kept as free text, whereas an unknown active backend such as "Cuda"
    // makes the whole report fail.
    EXPECT_EQ(report->requested_backend, "Auto!");
    EXPECT_FALSE(parse_sidecar_probe_report("{" + base + "}"));  // no ready
    EXPECT_FALSE(parse_sidecar_probe_report("{" + base + R"(, "ready": true, "active_backend": "Cuda"})"));

    auto evidence = serialize_sidecar_probe_report(*report);
    ASSERT_TRUE(evidence);
    // The input had eight keys and the output has sixteen, so fields that took their defaults are
    // written out too.
    EXPECT_EQ(evidence->size(), 16u);
    EXPECT_EQ(evidence->begin().key(), "active_backend");
}

TEST(LadaRecords, ReadinessFileRoundTripsAndEndsWithoutLineBreak) {
    TempDir dir;
    // Neither directory level exists yet, so the writer has to create both.
    const fs::path lada = dir / "addons/lada";
    LadaReadiness bare;
    bare.status = LadaState::RuntimeFailure;
    bare.configured_backend = LadaBackendPreference::Cuda;
    ASSERT_TRUE(write_lada_readiness_file(lada, bare));
    const std::string text = read_file(lada / "readiness.json");
    // The exact text is pinned: two-space indent, status first, empty fields written as null, and
    // no line break after the closing brace.
    EXPECT_EQ(text,
              "{\n  \"status\": \"runtime_failure\",\n  \"reason\": null,\n  \"configured_backend\": \"cuda\",\n"
              "  \"active_backend\": null,\n  \"probe_evidence\": null\n}");
    EXPECT_EQ(parse_lada_readiness(text), bare);

    LadaReadiness full = bare;
    full.status = LadaState::Ready;
    full.active_backend = LadaBackend::Xpu;
    full.probe_evidence = json{{"b", 1}, {"a", {{"z", true}}}};
    // This second write goes over an existing file, so it covers replacement as well as creation.
    ASSERT_TRUE(write_lada_readiness_file(lada, full));
    EXPECT_EQ(parse_lada_readiness(read_file(lada / "readiness.json")), full);
    struct stat info {};
    ASSERT_EQ(::stat((lada / "readiness.json").c_str(), &info), 0);
    // The mask keeps only the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(LadaRecords, FailedCommitLeavesOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path lada = dir / "lada";
    LadaReadiness old = new_lada_readiness(LadaState::RepairRequired, LadaBackendPreference::Auto, "old");
    ASSERT_TRUE(write_lada_readiness_file(lada, old));
    // A directory in the target's place makes the rename fail.
    fs::remove(lada / "readiness.json");
    // The old file had to be removed first, because a directory cannot be created under a name
    // that a file holds.
    fs::create_directories(lada / "readiness.json/keep");
    auto failed =
        write_lada_readiness_file(lada, new_lada_readiness(LadaState::Ready, LadaBackendPreference::Auto, "new"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to commit LADA readiness: ")) << failed.error();
    // The iterator does not descend, so "keep" is not counted. The blocking directory is the one
    // entry expected, and a leftover temporary file would make it two.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(lada)) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "readiness.json");
    }
    EXPECT_EQ(entries, 1);
}

// The link leads to a real, usable directory, so the refusal is about the link itself. The last
// check confirms that nothing was written through it.
TEST(LadaRecords, StateDirectoryThatIsALinkIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "lada");
    auto written = write_lada_readiness_file(dir / "lada", LadaReadiness{});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Failed to create LADA state directory: "));
    EXPECT_FALSE(fs::exists(dir / "elsewhere/readiness.json"));
}

TEST(LadaRecords, BoundedText) {
    const std::string five_twelve(512, 'x');
    // Outer white space is trimmed before the length is judged, so exactly 512 characters remain
    // and no ellipsis is added.
    EXPECT_EQ(bounded_lada_text("  \n" + five_twelve + "\t "), five_twelve);
    // The 513th character is cut and an ellipsis is appended after the 512 that are kept.
    EXPECT_EQ(bounded_lada_text(five_twelve + "é"), five_twelve + "\u2026");
    // "é" takes two bytes in UTF-8, so this is 513 bytes but 512 characters. It stays whole, which
    // shows that the limit counts characters.
    EXPECT_EQ(bounded_lada_text(std::string(511, 'x') + "é"), std::string(511, 'x') + "é");
    // Trimming covers Unicode spaces such as U+2003 too, leaving nothing here.
    EXPECT_EQ(bounded_lada_text(" \u2003 "), "");
}

}  // namespace
}  // namespace mirrowdale::services::lada
