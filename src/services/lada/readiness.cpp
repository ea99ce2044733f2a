/*
 * Works out the add-on's readiness from what is on disk, without running anything. The deployment
 * record is read first, then compared with the revisions this build pins, then its files are
 * checked, and only after that is the stored readiness consulted. A stored Ready is never passed
 * on, because a probe has to confirm it again in each app session. At startup a readable
 * deployment therefore yields an interim Probing state, and other cases get the detailed reading.
 */
#include "services/lada/readiness.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "db/settings_store.hpp"
#include "services/lada/install.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;

namespace {

// Opening and reading fail with separate messages, and an empty file gives an empty string,
// leaving the parser to judge it.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec(errno, std::generic_category());
        return std::unexpected(ec.message());
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return out.str();
}

// Accepts digits of either case and checks the form only; no file is hashed here.
bool is_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

}  // namespace

fs::path lada_directory(const fs::path& data_dir) { return data_dir / "addons" / "lada"; }

// A missing section, a value of another type or an unknown word all mean Auto. The string check
// has to come before get_ref, which throws on a type mismatch.
LadaBackendPreference configured_lada_backend(const fs::path& data_dir) {
    const json section = db::settings::get_settings_section(data_dir, "lada");
    if (!section.is_object()) return LadaBackendPreference::Auto;
    auto it = section.find("backend");
    if (it == section.end() || !it->is_string()) return LadaBackendPreference::Auto;
    const auto& word = it->get_ref<const std::string&>();
    if (word == "cuda") return LadaBackendPreference::Cuda;
    if (word == "xpu") return LadaBackendPreference::Xpu;
    return LadaBackendPreference::Auto;
}

std::expected<LadaDeployment, std::string> read_lada_deployment(const fs::path& lada_dir) {
    auto text = read_whole(lada_dir / "deployment.json");
    if (!text) return std::unexpected(fmt::format("Failed to read LADA deployment: {}", text.error()));
    auto deployment = parse_lada_deployment(*text);
    if (!deployment) return std::unexpected(fmt::format("Failed to parse LADA deployment: {}", deployment.error()));
    return deployment;
}

// Returns the first mismatch, or nothing when the record fits this build. The add-on version is
// compared first so that a different release is offered as an update, whereas the later mismatches
// ask for repair.
std::optional<StateAndReason> check_lada_deployment_compatibility(const LadaDeployment& d) {
    if (d.addon_version != kRequiredLadaAddonVersion)
        return StateAndReason{LadaState::UpdateAvailable, fmt::format("LADA add-on {} is installed; {} is required",
                                                                      d.addon_version, kRequiredLadaAddonVersion)};
    if (d.protocol_version != kLadaProtocolVersion)
        return StateAndReason{LadaState::RepairRequired,
                              "The installed LADA protocol revision is incompatible; repair the add-on"};
    const auto pinned = pinned_lada_revisions();
    if (!pinned) return StateAndReason{LadaState::RepairRequired, std::string(kNoLadaReleaseMessage)};
    if (d.upstream_revision != pinned->upstream || d.model_revision != pinned->model)
        return StateAndReason{LadaState::RepairRequired,
                              "The installed LADA source or model revision is incompatible; repair the add-on"};
    // The package must be the one the deployment's own compatibility data names for its selected
    // backend, so a Cuda selection paired with the Xpu package is refused.
    const std::string& expected_package = d.selected_backend == LadaBackend::Cuda ? d.backend_compatibility.cuda.package
                                                                                  : d.backend_compatibility.xpu.package;
    if (d.selected_package != expected_package)
        return StateAndReason{
            LadaState::RepairRequired,
            "The installed LADA backend package does not match its release manifest; repair the add-on"};
    // The record must list exactly the common package, the selected backend package and the model
    // bundle. Comparing whole sets rejects an extra key as well as a missing one.
    const std::set<std::string> expected{"linux_x86_64_common", d.selected_package, "model_bundle"};
    std::set<std::string> keys;
    bool digests_ok = true;
    for (const auto& [key, digest] : d.artifact_sha256) {
        keys.insert(key);
        digests_ok = digests_ok && is_hex64(digest);
    }
    if (keys != expected || !digests_ok)
        return StateAndReason{LadaState::RepairRequired,
                              "The installed LADA artifact record is incomplete; repair the add-on"};
    return std::nullopt;
}

// Compares whole path components rather than characters, so /data/lada-old is not within
// /data/lada although the text begins the same. It does not touch the file system, so callers must
// resolve links and ".." beforehand.
bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<std::string> check_lada_deployment_files(const fs::path& lada_dir, const LadaDeployment& d) {
    std::error_code ec;
    // The root is resolved too, since the files below are compared in canonical form; a data
    // directory reached through a symbolic link would otherwise never match.
    const fs::path root = fs::canonical(lada_dir, ec);
    if (ec) return fmt::format("The LADA deployment is unavailable: {}", ec.message());
    const std::pair<const fs::path*, std::string_view> files[] = {{&d.executable, "executable"},
                                                                  {&d.probe_config, "probe configuration"}};
    for (const auto& [path, label] : files) {
        // Resolving links before the containment test means a link inside the add-on directory
        // that points elsewhere is refused. It also fails for a missing file, which gives the
        // unavailable message.
        const fs::path resolved = fs::canonical(*path, ec);
        if (ec) return fmt::format("The LADA {} is unavailable: {}", label, ec.message());
        if (!path_within(resolved, root))
            return fmt::format("The LADA {} is outside the managed deployment; repair the add-on", label);
        struct stat info {};
        if (::stat(resolved.c_str(), &info) != 0)
            return fmt::format("The LADA {} is unavailable: {}", label,
                               std::error_code(errno, std::generic_category()).message());
        if (!S_ISREG(info.st_mode)) return fmt::format("The LADA {} is not a regular file; repair the add-on", label);
        // One execute bit for owner, group or others is enough: mode 0644 is refused and 0755
        // passes. The probe configuration is exempt from this.
        if (label == "executable" && (info.st_mode & 0111) == 0)
            return std::string("The LADA executable cannot be run; repair the add-on");
    }
    return std::nullopt;
}

// The checks run from the most basic to the most specific, so the reason names the earliest
// obstacle. Later steps rely on earlier ones: the stored readiness is read only once the
// deployment and its files have passed.
LadaReadiness read_lada_readiness(const fs::path& lada_dir, LadaBackendPreference requested) {
    auto make = [requested](LadaState state, std::string reason) {
        return new_lada_readiness(state, requested, std::move(reason));
    };
    struct stat info {};
    if (::stat((lada_dir / "deployment.json").c_str(), &info) != 0)
        return make(LadaState::NotInstalled, "Install the LADA add-on to enable video restoration");
    auto deployment = read_lada_deployment(lada_dir);
    if (!deployment)
        return make(LadaState::RepairRequired,
                    fmt::format("{}; repair the add-on", bounded_lada_text(deployment.error())));
    if (auto problem = check_lada_deployment_compatibility(*deployment)) return make(problem->state, problem->reason);
    if (auto reason = check_lada_deployment_files(lada_dir, *deployment))
        return make(LadaState::RepairRequired, *reason);
    auto text = read_whole(lada_dir / "readiness.json");
    // A file that cannot be read and one that cannot be parsed are folded into the same error, and
    // both get the same repair message.
    auto stored =
        text ? parse_lada_readiness(*text) : std::expected<LadaReadiness, std::string>(std::unexpected(text.error()));
    if (!stored)
        return make(LadaState::RepairRequired,
                    "The installed LADA runtime has no verified probe evidence; repair the add-on");
    // A stored result counts only for the preference it was made with, so one recorded for Auto
    // does not carry over to Cuda, even if Auto had picked Cuda.
    if (stored->configured_backend != requested)
        return make(LadaState::RepairRequired,
                    "The selected accelerator has changed and must be verified before playback");
    switch (stored->status) {
        // These states describe work still running, so finding one on disk is taken as an
        // operation that stopped before recording its result.
        case LadaState::Downloading:
        case LadaState::Installing:
        case LadaState::Probing:
            return make(LadaState::RuntimeFailure,
                        "The previous LADA operation was interrupted; retry or repair the add-on");
        // Proof from an earlier session is not reused; the accelerator may have changed since, so
        // this state holds until a new probe replaces it.
        case LadaState::Ready:
            return make(LadaState::RepairRequired, "The installed LADA runtime must be verified for this app session");
        // The remaining states are settled outcomes, so the stored value is returned whole, with
        // its original reason.
        default:
            return *stored;
    }
}

LadaReadiness scheduling_readiness(LadaBackendPreference requested) {
    return new_lada_readiness(LadaState::Probing, requested, "Scheduling LADA verification for this app session");
}

LadaReadiness verifying_readiness(LadaBackendPreference requested) {
    return new_lada_readiness(LadaState::Probing, requested, "Verifying the selected accelerator with the LADA models");
}

// Only the parse of the deployment decides here; compatibility and files are not examined before
// Probing is shown. When the parse fails, read_lada_readiness looks again to tell a missing add-on
// from a damaged record.
LadaReadiness initial_lada_readiness(const fs::path& data_dir) {
    const LadaBackendPreference requested = configured_lada_backend(data_dir);
    const fs::path dir = lada_directory(data_dir);
    if (read_lada_deployment(dir)) return scheduling_readiness(requested);
    return read_lada_readiness(dir, requested);
}

}  // namespace mirrowdale::services::lada
