#pragma once
// Proves an installed restoration runtime on this machine: the deployment checks, then the
// runtime's own probe under a time limit, judged and persisted into `readiness.json`.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "services/lada/accelerators.hpp"
#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

struct VerifyOptions {
    std::chrono::nanoseconds limit = std::chrono::seconds(300);
    // Set while the probe runs: the probe's group is killed and the result is the cancellation.
    const std::atomic<bool>* cancel = nullptr;
    AcceleratorRoots roots;
};

// The readiness (also persisted), or "LADA installation was cancelled".  Blocking.
std::expected<LadaReadiness, std::string> verify_lada_runtime(const std::filesystem::path& dir,
                                                              const LadaDeployment& deployment,
                                                              LadaBackendPreference requested,
                                                              const VerifyOptions& options);

}  // namespace mirrowdale::services::lada
