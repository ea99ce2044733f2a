// Installing the restoration add-on from a release made by the test: manifest validation, the
// local bundle and the HTTPS download paths (a loopback server with a CA of the test's own),
// digest and size checks, cancellation, rollback, activation and recovery.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "services/addons/manager.hpp"
#include "services/lada/deployment_files.hpp"
#include "services/lada/install.hpp"
#include "services/lada/readiness.hpp"
#include "services/lada/release_fixture.hpp"
#include "support/https_file_server.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;
using HttpsRelease = mirrowdale::testing::HttpsFileServer;
using namespace std::chrono_literals;
using K = addons::AddonStatus::Kind;

// Sets the manifest override for the life of the object.
struct ManifestOverride {
    // The value replaces one already set, and the destructor unsets the variable without restoring
    // an earlier value. With two objects alive, the later value counts until either is destroyed.
    explicit ManifestOverride(const std::string& value) {
        ::setenv(std::string(kManifestVariable).c_str(), value.c_str(), 1);
    }
    ~ManifestOverride() { ::unsetenv(std::string(kManifestVariable).c_str()); }
};

// Member order matters: dir is built first because the release, the machine and the manager live
// beneath it, and it is destroyed last, after the manager has gone. Constructing an Installer does
// not make its release acceptable; a test calls trust() or sets a host of its own.
struct Installer {
    TempDir dir;
    Release release = make_release(dir / "bundle", "https://releases.example/lada/v0.1.0");
    AcceleratorRoots machine = nvidia_machine(dir / "machine");
    std::unique_ptr<addons::AddonManager> manager = std::make_unique<addons::AddonManager>(dir / "data");
    fs::path addons_dir() const { return dir / "data/addons"; }
    // Makes this release the one that installs accept, on the made-up NVIDIA machine instead of
    // the real one. The CA is needed only when a test downloads from its own server.
    void trust(std::optional<fs::path> ca = std::nullopt) {
        LadaHost host;
        host.release = release.trust;
        host.accelerators = machine;
        host.download.ca_file = ca;
        set_lada_host(host);
    }
    // The host is shared by the whole process, so it is put back even when an ASSERT ends the test
    // early; otherwise later tests would inherit this release and machine.
    ~Installer() { set_lada_host(fixture::pinned_host()); }
    // Lists whatever lies beside the deployment, such as staging or backup folders that should be
    // gone. The iterator throws if the add-ons folder does not exist, so call this after an
    // install has been tried.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(addons_dir()))
            if (entry.path().filename() != "lada") names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(LadaManifest, ValidationTable) {
    TempDir dir;
    const Release release = make_release(dir / "bundle", "https://releases.example/lada/v0.1.0");
    // The unchanged manifest must pass first, so that each refusal in the table can be put down to
    // its one change.
    ASSERT_TRUE(validate_lada_release_manifest(release.manifest, release.trust));
    struct Case {
        std::string name;
        void (*change)(LadaReleaseManifest&);
        std::string error;
    };
    const std::string identity = "The LADA release manifest does not match Mirrowdale's trusted release identity";
    // Each row breaks one rule and expects the message of that rule, which also fixes the order of
    // the checks. The "five models" row adds a copy of the first model, so its name is a duplicate
    // too, yet the model set is reported: the count is judged before the names. The "unpinned
    // digest" row uses 64 valid hex digits, so its form is fine and only the comparison with the
    // pin can refuse it.
    const Case cases[] = {
        {"version", [](LadaReleaseManifest& m) { m.version = "0.1.1"; }, identity},
        {"licence suffix", [](LadaReleaseManifest& m) { m.license = "AGPL-3.0-only+"; }, identity},
        {"revision", [](LadaReleaseManifest& m) { m.upstream.revision[5] = 'x'; }, identity},
        {"five models", [](LadaReleaseManifest& m) { m.models.push_back(m.models[0]); },
         "The LADA release manifest has an unexpected model set"},
        {"unsafe name", [](LadaReleaseManifest& m) { m.models[0].name = "../x"; },
         "The LADA release manifest contains an unsafe or duplicate model name"},
        {"duplicate name", [](LadaReleaseManifest& m) { m.models[1] = m.models[0]; },
         "The LADA release manifest contains an unsafe or duplicate model name"},
        {"default flag", [](LadaReleaseManifest& m) { m.models[2].is_default = false; },
         "LADA model identity mismatch: lada_mosaic_detection_model_v4_fast.pt"},
        {"cuda variant", [](LadaReleaseManifest& m) { m.backend_compatibility.cuda.minimum_driver_major = 560; },
         "The LADA release manifest has incompatible backend metadata"},
        {"driver order",
         [](LadaReleaseManifest& m) {
             // The same two drivers in the other order are refused, so the list is compared as a
             // sequence and not as a set.
             m.backend_compatibility.xpu.kernel_drivers = {"xe", "i915"};
         },
         "The LADA release manifest has incompatible backend metadata"},
        {"fifth package", [](LadaReleaseManifest& m) { m.packages["extra"] = m.packages["model_bundle"]; },
         "The LADA release manifest has an unexpected package topology"},
        {"plain http",
         [](LadaReleaseManifest& m) { m.packages["model_bundle"].url = "http://releases.example/models.tar.zst"; },
         "model_bundle package URL must use HTTPS"},
        {"other url",
         [](LadaReleaseManifest& m) { m.packages["model_bundle"].url = "https://elsewhere.example/models.tar.zst"; },
         "model_bundle has an unexpected package URL"},
        {"short digest", [](LadaReleaseManifest& m) { m.packages["model_bundle"].sha256.pop_back(); },
         "model_bundle has an invalid SHA-256 digest"},
        {"no installed size", [](LadaReleaseManifest& m) { m.packages["model_bundle"].installed_size.reset(); },
         "model_bundle is missing its installed size"},
        {"zero installed size", [](LadaReleaseManifest& m) { m.packages["model_bundle"].installed_size = 0; },
         "model_bundle has an invalid installed size"},
        {"too large", [](LadaReleaseManifest& m) { m.packages["model_bundle"].size = kMaxPackageBytes + 1; },
         "model_bundle has an invalid download size"},
        // Only the pinned digests are accepted, whoever supplies the manifest.
        {"unpinned digest", [](LadaReleaseManifest& m) { m.packages["model_bundle"].sha256 = std::string(64, 'e'); },
         "model_bundle does not match the pinned LADA release"},
        {"source url", [](LadaReleaseManifest& m) { m.corresponding_source.url += "x"; },
         "The LADA corresponding source has an unexpected URL"},
    };
    for (const auto& c : cases) {
        // Each row works on a fresh copy, so changes do not add up from one case to the next.
        LadaReleaseManifest m = release.manifest;
        c.change(m);
        auto result = validate_lada_release_manifest(m, release.trust);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // The case of hex digits in a package digest does not matter: "ab" and "AB" name the same
    // bytes, so the upper-case form still matches the pin.
    LadaReleaseManifest upper = release.manifest;
    for (char& ch : upper.packages["model_bundle"].sha256) ch = static_cast<char>(std::toupper(ch));
    EXPECT_TRUE(validate_lada_release_manifest(upper, release.trust));
}

TEST(LadaManifest, ABuildPinsTheReleaseItsManifestDescribes) {
    TempDir dir;
    auto release = make_release(dir / "bundle", "https://releases.example/lada/v0.1.0");
    const std::string text = serialize_lada_release_manifest(release.manifest);
    // The trust record is derived from the release address and the manifest text. The address has
    // a trailing slash here, which is dropped, so that joining file names to it later gives one
    // form of each URL.
    auto trust = lada_release_trust("https://releases.example/lada/v0.1.0/", text);
    ASSERT_TRUE(trust) << trust.error();
    EXPECT_EQ(trust->release_url, "https://releases.example/lada/v0.1.0");
    EXPECT_EQ(trust->upstream_revision, kPinnedLadaUpstreamRevision);
    EXPECT_EQ(trust->model_revision, kPinnedLadaModelRevision);
    EXPECT_TRUE(validate_lada_release_manifest(release.manifest, *trust));
    // Any other release, or a manifest that names no exact commits, is not a pin.
    auto other = release.manifest;
    // 64 times 'f' is a well-formed digest, so the refusal comes from the pin taken out of the
    // original text.
    other.packages["model_bundle"].sha256 = std::string(64, 'f');
    EXPECT_FALSE(validate_lada_release_manifest(other, *trust));
    // The manifest text is the one accepted above; only the scheme of the release address changed.
    EXPECT_FALSE(lada_release_trust("http://releases.example/lada/v0.1.0", text));
    other = release.manifest;
    // A branch name can point at different code tomorrow, so it cannot pin anything; an exact
    // commit is required.
    other.upstream.revision = "main";
    auto floating = lada_release_trust("https://releases.example/lada/v0.1.0", serialize_lada_release_manifest(other));
    ASSERT_FALSE(floating);
    EXPECT_EQ(floating.error(), "The pinned LADA release names no exact upstream and model commits");
}

TEST(LadaInstall, ABuildThatNamesNoReleaseSaysSoBeforeAnyDownload) {
    Installer installer;
    LadaHost host;
    // Without a release there is nothing to compare a manifest with. The override below points at
    // a complete local bundle, which shows that a local manifest cannot stand in for the missing
    // pin.
    host.release = std::nullopt;
    host.accelerators = installer.machine;
    set_lada_host(host);
    ManifestOverride local(installer.release.manifest_path().string());
    auto result = install_lada(*installer.manager, 30s, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "This build names no LADA release");
    EXPECT_FALSE(fs::exists(installer.addons_dir() / "lada"));
}

TEST(LadaManifest, ParsingRules) {
    TempDir dir;
    const Release release = make_release(dir / "bundle", "https://releases.example/lada/v0.1.0");
    json text = json::parse(serialize_lada_release_manifest(release.manifest));
    // Members the parser does not know are ignored, both at the top level and inside a model, so a
    // manifest may carry additional fields.
    text["unknown"] = {{"deep", 1}};
    text["models"][0]["extra"] = true;
    EXPECT_TRUE(parse_lada_release_manifest(text.dump()));
    std::string twice = text.dump();
    // Position 1 is just after the opening brace, so the object now has two "license" members. A
    // repeated member of the manifest itself is an error, unlike a repeated package name below.
    twice.insert(1, R"("license": "x", )");
    EXPECT_FALSE(parse_lada_release_manifest(twice));
    std::string repeated_package = text.dump();
    // The searched text is 12 characters long, so the insertion lands right behind the brace that
    // opens the packages. dump() without arguments writes no spaces, which is why the search text
    // has none.
    const auto at = repeated_package.find(R"("packages":{)") + 12;
    repeated_package.insert(at, R"("model_bundle": {"url": "u", "sha256": "s", "size": 1}, )");
    auto kept = parse_lada_release_manifest(repeated_package);
    ASSERT_TRUE(kept) << kept.error();
    // The inserted entry comes first and the real one later, so for a repeated package the last
    // entry wins.
    EXPECT_EQ(kept->packages["model_bundle"].sha256, release.manifest.packages.at("model_bundle").sha256);

    ManifestOverride relative("bundle/release-manifest.json");
    std::atomic<bool> cancel{false};
    EXPECT_EQ(load_lada_release_manifest({}, cancel, release.trust).error(),
              "MIRROWDALE_LADA_RELEASE_MANIFEST must be an absolute path");
    // This replaces the relative path set above while that object is still alive; both then unset
    // the variable at the end of the test.
    ManifestOverride big((dir / "big.json").string());
    // One byte over the limit. The content is only spaces, which is not JSON either, so the
    // expected message shows that the size is judged before parsing.
    write_file(dir / "big.json", std::string(kMaxManifestBytes + 1, ' '));
    EXPECT_EQ(load_lada_release_manifest({}, cancel, release.trust).error(),
              "Local LADA release manifest exceeded its maximum size");
}

TEST(LadaInstall, FromLocalBundleThenFailedUpdateKeepsTheWorkingDeployment) {
    Installer in;
    in.trust();
    // The override makes the install read the manifest and packages from the bundle on disk, so
    // the example address of the release is not contacted.
    ManifestOverride local(in.release.manifest_path().string());
    auto installed = install_lada(*in.manager, 20s, true);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->status, LadaState::Ready);
    EXPECT_EQ(installed->active_backend, LadaBackend::Cuda);
    auto runtime = in.manager->managed_runtime("lada");
    EXPECT_EQ(runtime->status, addons::AddonStatus::of(K::Installed));
    // The caller's result and the state the manager shows must agree, and the progress must be
    // cleared once the install has ended.
    EXPECT_EQ(runtime->readiness, *installed);
    EXPECT_FALSE(runtime->installation_progress);
    EXPECT_TRUE(in.leftovers().empty());

    const fs::path lada = in.addons_dir() / "lada";
    auto deployment = read_lada_deployment(lada);
    ASSERT_TRUE(deployment);
    EXPECT_EQ(deployment->executable, lada / "runtime/bin/mirrowdale-lada-sidecar");
    // The three digests belong to the common runtime, the package of the chosen accelerator and
    // the model bundle, as in valid_deployment. The package of the other accelerator is not part
    // of the deployment.
    EXPECT_EQ(deployment->artifact_sha256.size(), 3u);
    const json probe = json::parse(read_file(lada / "probe.json"));
    // The paths written into the probe configuration must name the final folder. A path into the
    // staging folder would point nowhere once that folder has been moved into place.
    EXPECT_EQ(probe["models"][0]["path"], (lada / "models/lada_mosaic_detection_model_v2.pt").string());
    // This looks at the raw text because a JSON comparison treats 90 and 90.0 as equal and would
    // not notice a lost decimal.
    EXPECT_NE(read_file(lada / "probe.json").find("\"max_probe_seconds\": 90.0"), std::string::npos);
    // Readiness read back from disk is not enough to count as ready: the proof holds for one
    // session, and verify_lada_for_session has to renew it.
    EXPECT_EQ(read_lada_readiness(lada, LadaBackendPreference::Auto).reason,
              "The installed LADA runtime must be verified for this app session");

    // The verification of this session proves it again where it lies.
    EXPECT_EQ(verify_lada_for_session(*in.manager, 20s).status, LadaState::Ready);

    // A package that no longer matches its digest: the update fails, nothing changes.
    const auto before = in.manager->managed_runtime("lada");
    write_tar_zst(in.release.bundle / "linux-x86_64-cuda.tar.zst",
                  {{"runtime/lib/cuda.txt", TarEntry::File, "tampered", {}, 0644}});
    auto update = install_lada(*in.manager, 20s, true);
    ASSERT_FALSE(update);
    // The tampered archive may be larger or smaller than the declared size, since its compressed
    // length is not fixed. A larger one is refused for its size, any other by the final size and
    // digest check, so both messages are right.
    EXPECT_TRUE(update.error() == "linux_x86_64_cuda failed size or SHA-256 verification" ||
                update.error() == "linux_x86_64_cuda exceeded its declared size")
        << update.error();
    // A failed update must not turn a working add-on into an error: status, readiness and
    // deployment stay as they were. Only a first install, with nothing to fall back on, shows the
    // error state.
    EXPECT_EQ(in.manager->managed_runtime("lada")->status, before->status);
    EXPECT_EQ(in.manager->managed_runtime("lada")->readiness, before->readiness);
    EXPECT_TRUE(read_lada_deployment(lada));
    EXPECT_TRUE(in.leftovers().empty());
}

TEST(LadaInstall, FirstInstallFailuresShowTheErrorState) {
    Installer in;
    in.trust();
    // The last argument says whether the licence was accepted.
    auto refused = install_lada(*in.manager, 20s, false);
    EXPECT_EQ(refused.error(), "You must accept AGPL-3.0-only before installing LADA");
    auto runtime = in.manager->managed_runtime("lada");
    EXPECT_EQ(runtime->status, addons::AddonStatus::error(refused.error()));
    EXPECT_EQ(runtime->readiness->status, LadaState::RuntimeFailure);

    // A probe that finds no accelerator: the staging folder is discarded.
    Release quiet = make_release(in.dir / "quiet", in.release.trust.release_url, "not-ready");
    // Starts from the current host and swaps only the release, so the made-up machine stays. The
    // new pin is needed because this bundle has other content than the first, although both use
    // the same release address.
    LadaHost host = lada_host();
    host.release = quiet.trust;
    set_lada_host(host);
    ManifestOverride local(quiet.manifest_path().string());
    auto failed = install_lada(*in.manager, 20s, true);
    ASSERT_FALSE(failed);
    // The machine's card suits the bundle, so the runtime is what failed.
    EXPECT_EQ(failed.error(),
              "The selected accelerator is present, but the installed runtime could not use its driver");
    EXPECT_TRUE(in.leftovers().empty());
    EXPECT_FALSE(fs::exists(in.addons_dir() / "lada"));

    // A busy lock refuses at once and changes nothing.
    std::unique_lock held(in.manager->lada_operation_lock());
    EXPECT_EQ(install_lada(*in.manager, 20s, true).error(), "Another LADA operation is already in progress");
    EXPECT_EQ(verify_lada_for_session(*in.manager, 20s).reason, "Another LADA operation is already in progress");
}

TEST(LadaInstall, LocalBundleLinkEscapingIsRefused) {
    Installer in;
    in.trust();
    // The real package moves out of the bundle and a link takes its place. Its bytes still match
    // the pinned size and digest, so only the check on where the link leads can refuse it.
    fs::rename(in.release.bundle / "models.tar.zst", in.dir / "models.tar.zst");
    fs::create_symlink(in.dir / "models.tar.zst", in.release.bundle / "models.tar.zst");
    ManifestOverride local(in.release.manifest_path().string());
    EXPECT_EQ(install_lada(*in.manager, 20s, true).error(), "Local LADA package escaped its bundle directory");
}

TEST(LadaInstall, OverHttpsWithDigestSizeRedirectAndStatusChecks) {
    TempDir dir;
    HttpsRelease server(dir.path(), dir / "bundle");
    const AcceleratorRoots machine = nvidia_machine(dir / "machine");
    // Runs one install against the server behaviour named by kind. The release is made anew each
    // time because its package URLs carry that kind and the trust pins them. Each run gets an
    // empty data folder, so an earlier success cannot affect the next result. No override is set,
    // so the manifest is downloaded too.
    auto install_from = [&](std::string_view kind) {
        Release release = make_release(dir / "bundle", server.url(kind));
        TempDir data;
        addons::AddonManager manager(data.path());
        set_lada_host({release.trust, machine, {server.ca()}});
        auto result = install_lada(manager, 20s, true);
        set_lada_host(fixture::pinned_host());
        return result;
    };
    auto ready = install_from("release");
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->status, LadaState::Ready);
    // A response without a declared length is accepted; the size is then judged by the bytes that
    // arrive.
    EXPECT_TRUE(install_from("nolength"));
    // The error names a package, so the manifest itself got through and the size and digest check
    // caught the incomplete download.
    EXPECT_EQ(install_from("short").error(), "linux_x86_64_common failed size or SHA-256 verification");
    // Already the manifest request must not follow a redirect to plain HTTP, whatever the target
    // would have served.
    EXPECT_EQ(install_from("to-http").error(), "LADA release manifest download redirected away from HTTPS");
    const std::string missing = install_from("missing").error();
    // Only the start of the message is compared, because the rest describes the particular
    // transfer failure.
    EXPECT_TRUE(missing.starts_with("Failed to download LADA release manifest: ")) << missing;

    // The manifest pins a digest the served package does not have.
    Release release = make_release(dir / "bundle", server.url("release"));
    // The archive is rewritten after make_release, so the manifest and the trust still carry the
    // size and digest of the old one.
    write_tar_zst(dir / "bundle/models.tar.zst", {{"models/extra", TarEntry::File, "not the pinned bundle", {}, 0644}});
    TempDir data;
    addons::AddonManager manager(data.path());
    set_lada_host({release.trust, machine, {server.ca()}});
    auto mismatch = install_lada(manager, 20s, true);
    EXPECT_FALSE(mismatch);
    // Which message appears depends on whether the differing size is noticed from the download or
    // the finished file fails its check; either way the install must fail.
    EXPECT_TRUE(mismatch.error() == "model_bundle failed size or SHA-256 verification" ||
                mismatch.error() == "model_bundle download size did not match its manifest")
        << mismatch.error();

    // Without the test's CA the server is not trusted.
    set_lada_host({release.trust, machine, {}});
    // The server and release are those that delivered a manifest above, so the missing CA is the
    // only difference, and the install now stops at its first request.
    EXPECT_TRUE(install_lada(manager, 20s, true).error().starts_with("Failed to download LADA release manifest: "));
    set_lada_host(fixture::pinned_host());
}

TEST(LadaInstall, CancelWhileTheServerStalls) {
    TempDir dir;
    HttpsRelease server(dir.path(), dir / "bundle");
    Release release = make_release(dir / "bundle", server.url("stall"));
    TempDir data;
    addons::AddonManager manager(data.path());
    set_lada_host({release.trust, nvidia_machine(dir / "machine"), {server.ca()}});
    // A cancel request returns false until an install is running that can take it, so the thread
    // repeats it until it is accepted. A single early request would be lost and the install would
    // run into the stalled server.
    std::thread canceller([&] {
        while (!request_lada_install_cancel(manager)) std::this_thread::sleep_for(10ms);
    });
    auto result = install_lada(manager, 20s, true);
    canceller.join();
    set_lada_host(fixture::pinned_host());
    EXPECT_EQ(result.error(), "LADA installation was cancelled");
    EXPECT_FALSE(manager.managed_runtime("lada")->installation_progress);
    // With no install running the request is refused and not remembered, so it cannot stop the
    // next install.
    EXPECT_FALSE(request_lada_install_cancel(manager));
}

TEST(LadaActivation, SwapRollbackAndRecovery) {
    TempDir dir;
    const fs::path addons = dir / "addons";
    // Each folder holds only a mark file, whose text later tells which folder ended up as the
    // deployment.
    auto make = [&](const std::string& name, const std::string& mark) { write_file(addons / name / "mark", mark); };

    make(".lada-staging-1", "new");
    // There is no earlier deployment here, so the swap must work with nothing to set aside.
    ASSERT_TRUE(activate_lada_deployment(addons / ".lada-staging-1", addons / "lada", addons / ".lada-backup-1"));
    EXPECT_EQ(read_file(addons / "lada/mark"), "new");

    make(".lada-staging-2", "newer");
    // An old backup already sits under the name the swap needs. A folder cannot be renamed onto
    // one that is not empty, so the stale backup has to be cleared before the current deployment
    // can move there.
    make(".lada-backup-2", "stale");
    ASSERT_TRUE(activate_lada_deployment(addons / ".lada-staging-2", addons / "lada", addons / ".lada-backup-2"));
    EXPECT_EQ(read_file(addons / "lada/mark"), "newer");
    // After a successful swap the previous deployment is deleted, so a later recovery finds no
    // backup to mistake for the current one.
    EXPECT_FALSE(fs::exists(addons / ".lada-backup-2"));

    // The staging folder is gone: the previous deployment is put back.
    auto failed = activate_lada_deployment(addons / ".lada-staging-3", addons / "lada", addons / ".lada-backup-3");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to activate the verified LADA deployment: "));
    EXPECT_EQ(read_file(addons / "lada/mark"), "newer");

    // Recovery: a lone backup becomes the deployment; stale staging goes.
    fs::rename(addons / "lada", addons / ".lada-backup-4");
    make(".lada-staging-5", "junk");
    // This is the state left when the process dies between moving the old deployment away and
    // moving the new one in. The backup ends in 4 and the staging folder in 5, so recovery does
    // not depend on matching suffixes.
    ASSERT_TRUE(recover_interrupted_lada_deployment(addons));
    EXPECT_EQ(read_file(addons / "lada/mark"), "newer");
    EXPECT_FALSE(fs::exists(addons / ".lada-staging-5"));
    // Now a deployment is in place, so the backup is only a leftover of a finished swap and must
    // be deleted without replacing anything.
    make(".lada-backup-6", "rubbish");
    ASSERT_TRUE(recover_interrupted_lada_deployment(addons));
    EXPECT_FALSE(fs::exists(addons / ".lada-backup-6"));

    // With no deployment and two backups, nothing tells which one was current. Recovery reports an
    // error instead of choosing, because the wrong choice would delete the only working copy.
    fs::remove_all(addons / "lada");
    make(".lada-backup-7", "a");
    make(".lada-backup-8", "b");
    EXPECT_EQ(recover_interrupted_lada_deployment(addons).error(),
              "Multiple LADA rollback deployments exist; refusing to discard them");
    // A missing add-ons folder, as before a first install, means there is nothing to recover and
    // counts as success.
    EXPECT_TRUE(recover_interrupted_lada_deployment(dir / "missing"));
}

}  // namespace
}  // namespace mirrowdale::services::lada
