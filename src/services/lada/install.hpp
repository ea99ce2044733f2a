#pragma once
// Installing, updating and verifying the restoration add-on as a verified managed bundle: one
// operation at a time, the licence accepted, the release manifest loaded and matched with the
// pinned release, an accelerator chosen, the packages fetched and checked by size and SHA-256,
// unpacked, proven by the runtime's own probe in a private staging folder, and swapped into
// place; a failure puts everything back as it was.  All of it blocks: the add-on routes run it on
// the blocking pool.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "services/lada/accelerators.hpp"
#include "services/lada/download.hpp"
#include "services/lada/manifest.hpp"
#include "services/lada/records.hpp"

namespace mirrowdale::services::addons {
class AddonManager;
}

namespace mirrowdale::services::lada {

// What the installer trusts and where it looks: the pinned release, the accelerator roots and the
// download client.  The built-in values serve the program; tests put their own in.
struct LadaHost {
    std::optional<LadaReleaseTrust> release = built_in_lada_release();  // none: nothing can be installed
    AcceleratorRoots accelerators;
    LadaDownloadClient download;
};
LadaHost lada_host();
void set_lada_host(LadaHost host);

// The upstream and model commits of the release in force, which an installed runtime must carry.
struct PinnedLadaRevisions {
    std::string upstream;
    std::string model;
};
std::optional<PinnedLadaRevisions> pinned_lada_revisions();

inline constexpr std::string_view kLadaLicense = "AGPL-3.0-only";
inline constexpr std::string_view kBusyMessage = "Another LADA operation is already in progress";

std::expected<std::pair<LadaReleaseManifest, ManifestOrigin>, std::string> load_lada_release_manifest(
    const LadaDownloadClient& client, const std::atomic<bool>& cancel, const LadaReleaseTrust& trust);

// Puts back a lone backup left by an interrupted activation and removes stale staging and
// rollback folders.
std::expected<void, std::string> recover_interrupted_lada_deployment(const std::filesystem::path& addons_dir);

// The probe route's and the start-up job's verification of the installed bundle.
LadaReadiness verify_lada_for_session(addons::AddonManager& manager, std::chrono::nanoseconds limit);

std::expected<LadaReadiness, std::string> install_lada(addons::AddonManager& manager,
                                                       std::chrono::nanoseconds probe_limit, bool license_accepted);

// The add-on routes' cancel request: false when no installation is in progress.
bool request_lada_install_cancel(addons::AddonManager& manager);

}  // namespace mirrowdale::services::lada
