#pragma once
// The progress of one restoration add-on installation, shown to clients while it runs, and its
// stages with the interim readiness each stage shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

enum class InstallationStage { Resolving, Downloading, Installing, Validating, Probing, Activating };

struct InstallationProgress {
    InstallationStage stage = InstallationStage::Resolving;
    std::uint64_t completed_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> package;
    bool operator==(const InstallationProgress&) const = default;
};

std::string_view stage_word(InstallationStage stage);
// The reason the interim readiness carries while the stage runs.
std::string_view stage_text(InstallationStage stage);
LadaState stage_state(InstallationStage stage);

// {"completed_bytes", "package", "stage", "total_bytes"}; null without progress.
nlohmann::json progress_json(const std::optional<InstallationProgress>& progress);

inline constexpr std::string_view kCancelledMessage = "LADA installation was cancelled";

}  // namespace mirrowdale::services::lada
