// The add-on routes of the restoration add-on: licence refusal, the probe route, cancel without
// an installation, and an installation from a local release bundle seen through the add-on view.

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/lada/install.hpp"
#include "services/lada/release_fixture.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::routes {
namespace {

namespace lada = services::lada;
using mirrowdale::testing::ApiHarness;
using mirrowdale::testing::body_json;
using util::json;

// Exercises the add-on routes in process through ApiHarness, while the release and machine they
// see come from a LadaHost set with set_lada_host. That host is shared state outside the harness,
// so a test that replaces it puts pinned_host back before its checks. Refusals come first, then a
// build without a release, then a full install whose result is read back through the add-on view.
TEST(LadaRoutes, RefusalsAndTheViewOfAnUninstalledBundle) {
    ApiHarness api;
    auto refused = api.send_json("POST", "/api/addons/lada/install", json{{"accepted_license", false}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body_json(refused)["detail"], "You must accept AGPL-3.0-only before installing LADA");

    // SVP is a known add-on without a probe of this kind, so the answer is a 400 that names it.
    auto svp = api.send_json("POST", "/api/addons/svp/probe", json::object());
    EXPECT_EQ(svp.status, 400);
    EXPECT_EQ(body_json(svp)["detail"], "Addon 'svp' does not expose a managed runtime probe");

    auto cancel = api.send_json("POST", "/api/addons/lada/install/cancel", json::object());
    EXPECT_EQ(cancel.status, 400);
    EXPECT_EQ(body_json(cancel)["detail"], "No LADA installation is in progress");

    // Probing something not installed is no error: the route answers 200 and the readiness carries
    // the reason. ASSERT stops here on another status, since the lines below read the body.
    auto probe = api.send_json("POST", "/api/addons/lada/probe", json::object());
    ASSERT_EQ(probe.status, 200);
    EXPECT_EQ(body_json(probe)["readiness"]["status"], "not_installed");
    EXPECT_EQ(body_json(probe)["readiness"]["reason"], "Install the LADA add-on to enable video restoration");

    auto view = body_json(api.send({"GET", "/api/addons/lada"}))["addon"];
    EXPECT_EQ(view["readiness"]["status"], "not_installed");
    // Parts without a value are left out, not sent as null.
    EXPECT_FALSE(view.contains("installation_progress"));
    const auto svp_view = body_json(api.send({"GET", "/api/addons/svp"}))["addon"];
    EXPECT_FALSE(svp_view.contains("readiness"));
    EXPECT_FALSE(svp_view.contains("installation_progress"));
    EXPECT_FALSE(svp_view.contains("license"));
}

TEST(LadaRoutes, ABuildThatNamesNoReleaseSaysSo) {
    ApiHarness api;
    lada::LadaHost host;
    // An empty release stands for a build that was given none to install.
    host.release = std::nullopt;
    lada::set_lada_host(host);
    auto view = body_json(api.send({"GET", "/api/addons/lada"}))["addon"];
    auto installed = api.send_json("POST", "/api/addons/lada/install", json{{"accepted_license", true}});
    // The missing release is reported ahead of the refused licence, so both installs get the same
    // detail.
    auto without_licence = api.send_json("POST", "/api/addons/lada/install", json{{"accepted_license", false}});
    // All three answers are collected first, so the shared host is back in place before anything
    // is checked.
    lada::set_lada_host(lada::fixture::pinned_host());
    EXPECT_EQ(view["readiness"]["status"], "not_installed");
    EXPECT_EQ(view["readiness"]["reason"], "This build names no LADA release");
    EXPECT_FALSE(view.contains("source_url"));
    EXPECT_EQ(installed.status, 503);
    EXPECT_EQ(body_json(installed)["detail"], "This build names no LADA release");
    EXPECT_EQ(body_json(without_licence)["detail"], "This build names no LADA release");
    // Asked again under the pinned host: the refused installs left nothing behind.
    EXPECT_EQ(body_json(api.send({"GET", "/api/addons/lada"}))["addon"]["installed"], false);
}

TEST(LadaRoutes, InstallFromALocalBundle) {
    ApiHarness api;
    mirrowdale::testing::TempDir dir;
    auto release = lada::fixture::make_release(dir / "bundle", "https://releases.example/lada/v0.1.0");
    // Trust comes from the generated release, so its manifest is accepted, and the machine is a
    // made-up one with an NVIDIA card, which is why the backend below is cuda.
    lada::set_lada_host({release.trust, lada::fixture::nvidia_machine(dir / "machine"), {}});
    ::setenv("MIRROWDALE_LADA_RELEASE_MANIFEST", release.manifest_path().c_str(), 1);
    // The manifest variable needs to be set only during this call; it is unset straight after so
    // that later tests in the process do not install from this bundle.
    auto installed = api.send_json("POST", "/api/addons/lada/install", json{{"accepted_license", true}});
    ::unsetenv("MIRROWDALE_LADA_RELEASE_MANIFEST");
    // Restored before the ASSERT below, which would leave the test early and keep the temporary
    // host in place.
    lada::set_lada_host(lada::fixture::pinned_host());
    ASSERT_EQ(installed.status, 200) << body_json(installed).dump();
    EXPECT_EQ(body_json(installed)["status"], "installed");
    EXPECT_EQ(body_json(installed)["readiness"]["status"], "ready");
    EXPECT_EQ(body_json(installed)["readiness"]["active_backend"], "cuda");

    // A second request shows that the outcome was kept and was not just part of the install reply.
    auto view = body_json(api.send({"GET", "/api/addons/lada"}))["addon"];
    EXPECT_EQ(view["installed"], true);
    EXPECT_EQ(view["status"], "installed");
    EXPECT_EQ(view["readiness"]["status"], "ready");
    EXPECT_FALSE(view.contains("installation_progress"));
}

}  // namespace
}  // namespace mirrowdale::routes
