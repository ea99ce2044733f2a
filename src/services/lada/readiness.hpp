#pragma once
// How the restoration add-on's readiness comes to be outside a running verification: the
// accelerator the user asked for, the deployment record on disk, the two deployment checks, and
// the readiness derived from what lies in the LADA directory.  Nothing here writes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

// `<data>/addons/lada`.
std::filesystem::path lada_directory(const std::filesystem::path& data_dir);

// The settings' "lada"."backend": "cuda" or "xpu" exactly, anything else "auto".
LadaBackendPreference configured_lada_backend(const std::filesystem::path& data_dir);

std::expected<LadaDeployment, std::string> read_lada_deployment(const std::filesystem::path& lada_dir);

struct StateAndReason {
    LadaState state;
    std::string reason;
};
std::optional<StateAndReason> check_lada_deployment_compatibility(const LadaDeployment& deployment);
// A reason means the deployment must be repaired.
std::optional<std::string> check_lada_deployment_files(const std::filesystem::path& lada_dir,
                                                       const LadaDeployment& deployment);

LadaReadiness read_lada_readiness(const std::filesystem::path& lada_dir, LadaBackendPreference requested);

// The interim records of a verification.
LadaReadiness scheduling_readiness(LadaBackendPreference requested);
LadaReadiness verifying_readiness(LadaBackendPreference requested);

// The readiness the add-on shows from the moment the application state is built.
LadaReadiness initial_lada_readiness(const std::filesystem::path& data_dir);

// Whether the path's components begin with all of `root`'s (both canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace mirrowdale::services::lada
