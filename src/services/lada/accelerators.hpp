#pragma once
// Which NVIDIA and Intel accelerators this machine offers, read from sysfs, procfs and the device
// nodes, and whether one of them suits a deployment's runtime packages.  Read-only, never fails:
// whatever cannot be read counts as absent.  The three roots are a seam for tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

struct AcceleratorRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path proc = "/proc";
    std::filesystem::path dev = "/dev";
};

struct AcceleratorInventory {
    bool nvidia_present = false;
    bool nvidia_usable = false;
    std::optional<std::string> nvidia_driver_version;
    std::optional<std::string> nvidia_problem;
    bool intel_present = false;
    bool intel_usable = false;
    std::optional<std::string> intel_kernel_driver;
    std::optional<std::string> intel_problem;
};

struct AcceleratorProblem {
    LadaState state;
    std::string reason;
};

// The backend that would be used, or why none can be.
using AcceleratorSelection = std::variant<LadaBackend, AcceleratorProblem>;

AcceleratorInventory detect_accelerators(const AcceleratorRoots& roots = {});
std::optional<std::uint32_t> parse_nvidia_driver_major(std::string_view text);
AcceleratorSelection select_lada_accelerator(const AcceleratorInventory& inventory, LadaBackendPreference preference,
                                             const LadaBackendCompatibility& compatibility);
AcceleratorProblem diagnose_accelerator_failure(LadaBackendPreference preference,
                                                const LadaBackendCompatibility& compatibility,
                                                const AcceleratorRoots& roots = {});

}  // namespace mirrowdale::services::lada
