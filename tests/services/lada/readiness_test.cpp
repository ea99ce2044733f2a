// How the restoration add-on's readiness is derived from the settings and from what lies on disk.

#include <gtest/gtest.h>

#include "db/settings_store.hpp"
#include "services/lada/lada_fixture.hpp"
#include "services/lada/readiness.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;

// Only the exact lower-case words select a backend. A different case, a number, or a section that
// is a string or an array instead of an object gives Auto, not an error.
TEST(LadaReadiness, ConfiguredBackendReadsOnlyExactWords) {
    const std::pair<json, LadaBackendPreference> cases[] = {
        {json{{"backend", "xpu"}}, LadaBackendPreference::Xpu},
        {json{{"backend", "cuda"}}, LadaBackendPreference::Cuda},
        {json{{"backend", "CUDA"}}, LadaBackendPreference::Auto},
        {json{{"backend", 1}}, LadaBackendPreference::Auto},
        {json("cuda"), LadaBackendPreference::Auto},
        {json::array({"xpu"}), LadaBackendPreference::Auto},
    };
    for (const auto& [section, expected] : cases) {
        // Each case gets its own directory, so the settings file of one case cannot influence the
        // next.
        TempDir dir;
        write_file(dir / "settings.json", json{{"lada", section}}.dump());
        EXPECT_EQ(configured_lada_backend(dir.path()), expected) << section.dump();
    }
    // A directory without any settings file also reads as Auto.
    TempDir fresh;
    EXPECT_EQ(configured_lada_backend(fresh.path()), LadaBackendPreference::Auto);
}

// Every case breaks an otherwise valid deployment and expects one state and reason. The table
// shows both which fields are compared and which mismatch wins when several are present.
TEST(LadaReadiness, CompatibilityChecksInOrder) {
    TempDir dir;
    struct Case {
        void (*change)(LadaDeployment&);
        LadaState state;
        std::string reason;
    };
    // Shared by the last three cases, which break the artifact record in different ways: a key
    // that does not belong, a digest of 63 characters, and one of 64 characters whose last one,
    // "g", is not a hex digit.
    const std::string artifacts = "The installed LADA artifact record is incomplete; repair the add-on";
    const Case cases[] = {
        {[](LadaDeployment& d) {
             // Two fields are wrong at once. Expecting the version message and UpdateAvailable
             // proves that the version is compared before the source revision, which alone would
             // have asked for a repair.
             d.addon_version = "0.2.0";
             d.upstream_revision = "x";
         },
         LadaState::UpdateAvailable, "LADA add-on 0.2.0 is installed; 0.1.0 is required"},
        {[](LadaDeployment& d) { d.protocol_version = 2; }, LadaState::RepairRequired,
         "The installed LADA protocol revision is incompatible; repair the add-on"},
        {[](LadaDeployment& d) { d.model_revision[0] = 'f'; }, LadaState::RepairRequired,
         "The installed LADA source or model revision is incompatible; repair the add-on"},
        {[](LadaDeployment& d) { d.selected_package = "linux_x86_64_xpu"; }, LadaState::RepairRequired,
         "The installed LADA backend package does not match its release manifest; repair the add-on"},
        {[](LadaDeployment& d) { d.artifact_sha256["extra"] = kDigest; }, LadaState::RepairRequired, artifacts},
        {[](LadaDeployment& d) { d.artifact_sha256["model_bundle"] = std::string(63, 'a'); }, LadaState::RepairRequired,
         artifacts},
        {[](LadaDeployment& d) { d.artifact_sha256["model_bundle"] = std::string(63, 'a') + "g"; },
         LadaState::RepairRequired, artifacts},
    };
    for (const auto& c : cases) {
        // The deployment is rebuilt for each case, otherwise the earlier changes would pile up and
        // the first broken field would hide the later ones.
        LadaDeployment d = valid_deployment(dir.path());
        c.change(d);
        auto problem = check_lada_deployment_compatibility(d);
        ASSERT_TRUE(problem) << c.reason;
        EXPECT_EQ(problem->state, c.state);
        EXPECT_EQ(problem->reason, c.reason);
    }
    // Sixty-four upper-case hex digits pass, so the digest check depends on length and hex digits
    // but not on letter case.
    LadaDeployment upper = valid_deployment(dir.path());
    upper.artifact_sha256["model_bundle"] = std::string(64, 'F');
    EXPECT_FALSE(check_lada_deployment_compatibility(upper));
}

// The steps build on one another: the file at the recorded executable path is replaced twice and
// then given its execute bit, because the configuration checks are only reached once the
// executable passes.
TEST(LadaReadiness, FileChecks) {
    TempDir dir;
    const fs::path lada = dir / "lada";
    LadaDeployment d = install_fake_deployment(lada, "ready cuda");
    EXPECT_FALSE(check_lada_deployment_files(lada, d));

    write_file(dir / "lada-other/bin", "#!/bin/sh\n");  // a sibling whose name starts the same
    // The link's target is made runnable, so the refusal below can only come from where it lies,
    // not from its permissions.
    fs::permissions(dir / "lada-other/bin", fs::perms::owner_all);
    LadaDeployment outside = d;
    fs::remove(d.executable);
    // The recorded path is still inside the deployment and only its target is outside, so the
    // check has to resolve links. Since "lada-other" begins with "lada", comparing the resolved
    // paths as plain string prefixes would wrongly accept it.
    fs::create_symlink(dir / "lada-other/bin", d.executable);
    EXPECT_EQ(check_lada_deployment_files(lada, outside),
              "The LADA executable is outside the managed deployment; repair the add-on");

    fs::remove(d.executable);
    write_file(d.executable, "#!/bin/sh\n");
    // This is mode 0644, with no execute bit for anyone.
    fs::permissions(d.executable,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(check_lada_deployment_files(lada, d), "The LADA executable cannot be run; repair the add-on");

    fs::permissions(d.executable, fs::perms::owner_exec, fs::perm_options::add);
    LadaDeployment directory_config = d;
    // A path that exists but is a directory gets a different message from the missing path tried
    // next.
    directory_config.probe_config = lada / "runtime";
    EXPECT_EQ(check_lada_deployment_files(lada, directory_config),
              "The LADA probe configuration is not a regular file; repair the add-on");
    LadaDeployment missing = d;
    missing.probe_config = lada / "nothing.json";
    EXPECT_TRUE(
        check_lada_deployment_files(lada, missing)->starts_with("The LADA probe configuration is unavailable: "));
}

// One directory is taken through successive states on disk, each step overwriting what the last
// one left, so the order of the blocks matters.
TEST(LadaReadiness, DerivedFromDisk) {
    TempDir dir;
    const fs::path lada = dir / "lada";
    using P = LadaBackendPreference;
    // Reads the disk again on each call and dereferences the reason, so it suits only states that
    // carry one.
    auto reason_of = [&](P requested) { return *read_lada_readiness(lada, requested).reason; };

    LadaReadiness none = read_lada_readiness(lada, P::Xpu);
    EXPECT_EQ(none.status, LadaState::NotInstalled);
    EXPECT_EQ(none.reason, "Install the LADA add-on to enable video restoration");
    EXPECT_EQ(none.configured_backend, P::Xpu);

    // The JSON stops after a colon. A deployment file that exists but cannot be read asks for
    // repair and is not treated as absent.
    write_file(lada / "deployment.json", "{\"addon_version\": ");
    LadaReadiness truncated = read_lada_readiness(lada, P::Auto);
    EXPECT_EQ(truncated.status, LadaState::RepairRequired);
    EXPECT_TRUE(truncated.reason->starts_with("Failed to parse LADA deployment: ")) << *truncated.reason;
    EXPECT_TRUE(truncated.reason->ends_with("; repair the add-on"));

    install_fake_deployment(lada, "ready cuda");
    EXPECT_EQ(reason_of(P::Auto), "The installed LADA runtime has no verified probe evidence; repair the add-on");

    // A stored Ready is not believed on re-reading: its reason "x" is replaced by a demand for
    // verification. Asking for Cuda when the record was written for Auto yields the
    // changed-accelerator message instead.
    LadaReadiness stored = new_lada_readiness(LadaState::Ready, P::Auto, "x");
    ASSERT_TRUE(write_lada_readiness_file(lada, stored));
    EXPECT_EQ(reason_of(P::Auto), "The installed LADA runtime must be verified for this app session");
    EXPECT_EQ(reason_of(P::Cuda), "The selected accelerator has changed and must be verified before playback");

    // Installing found on disk means the operation never recorded its end, so it is reported as a
    // failure under a new reason.
    ASSERT_TRUE(write_lada_readiness_file(lada, new_lada_readiness(LadaState::Installing, P::Auto, "x")));
    EXPECT_EQ(read_lada_readiness(lada, P::Auto).status, LadaState::RuntimeFailure);
    EXPECT_EQ(reason_of(P::Auto), "The previous LADA operation was interrupted; retry or repair the add-on");

    // A stored failure, by contrast, comes back unchanged, with its own reason and evidence.
    LadaReadiness failure = new_lada_readiness(LadaState::RuntimeFailure, P::Auto, "own reason");
    failure.probe_evidence = json{{"k", 1}};
    ASSERT_TRUE(write_lada_readiness_file(lada, failure));
    EXPECT_EQ(read_lada_readiness(lada, P::Auto), failure);
}

TEST(LadaReadiness, InitialReadinessSchedulesVerificationOfAReadableDeployment) {
    TempDir dir;
    EXPECT_EQ(initial_lada_readiness(dir.path()).status, LadaState::NotInstalled);
    // With no settings file the preference is Auto, and a deployment on disk turns the first
    // answer from NotInstalled into the scheduling state.
    install_fake_deployment(lada_directory(dir.path()), "ready cuda");
    EXPECT_EQ(initial_lada_readiness(dir.path()), scheduling_readiness(LadaBackendPreference::Auto));
}

}  // namespace
}  // namespace mirrowdale::services::lada
