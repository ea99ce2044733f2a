/*
 * Maps each installation stage to its client word, its reason text and its interim readiness state
 * through one constant table, and renders progress as JSON.
 */
#include "services/lada/progress.hpp"

#include <array>

namespace mirrowdale::services::lada {

namespace {

struct StageRow {
    std::string_view word;
    std::string_view text;
    LadaState state;
};

// Rows are indexed by the numeric value of InstallationStage, so they must keep the enum's order:
// Probing is 4 and reads the fifth row. The lookup has no bounds check, so a new stage needs its
// row here and a larger array size.
constexpr std::array<StageRow, 6> kStages{{
    {"resolving", "Loading trusted LADA release metadata", LadaState::Downloading},
    {"downloading", "Downloading and verifying LADA packages", LadaState::Downloading},
    {"installing", "Extracting the verified LADA packages", LadaState::Installing},
    {"validating", "Validating the installed LADA models", LadaState::Installing},
    {"probing", "Running the bounded accelerator and model probe", LadaState::Probing},
    {"activating", "Activating the verified LADA deployment", LadaState::Installing},
}};

const StageRow& row(InstallationStage stage) { return kStages[static_cast<std::size_t>(stage)]; }

}  // namespace

std::string_view stage_word(InstallationStage stage) { return row(stage).word; }
std::string_view stage_text(InstallationStage stage) { return row(stage).text; }
LadaState stage_state(InstallationStage stage) { return row(stage).state; }

// The package key is written as null when no package is set, so clients see the same four keys
// whenever there is progress.
nlohmann::json progress_json(const std::optional<InstallationProgress>& progress) {
    if (!progress) return nullptr;
    nlohmann::json out;
    out["stage"] = stage_word(progress->stage);
    out["completed_bytes"] = progress->completed_bytes;
    out["total_bytes"] = progress->total_bytes;
    out["package"] = progress->package ? nlohmann::json(*progress->package) : nlohmann::json(nullptr);
    return out;
}

}  // namespace mirrowdale::services::lada
