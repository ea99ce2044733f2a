#pragma once
// The restoration add-on's records: what a committed deployment says about itself
// (`deployment.json`), the readiness clients see (`readiness.json` and the runtime state), the
// report the runtime prints when probed, and the three word lists used in them.  Readers are strict:
// a key given twice, a missing required key, a value of the wrong type or trailing text makes the
// record unreadable; unknown keys are skipped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::lada {

using nlohmann::json;

enum class LadaState {
    UnsupportedPlatform,
    NotInstalled,
    AcceleratorUnavailable,
    IncompatibleDriver,
    Downloading,
    Installing,
    Probing,
    RepairRequired,
    UpdateAvailable,
    Ready,
    RuntimeFailure,
};
enum class LadaBackend { Cuda, Xpu };
enum class LadaBackendPreference { Auto, Cuda, Xpu };

std::string_view state_word(LadaState state);
// The name written into log lines ("Ready", "RuntimeFailure", ...).
std::string_view state_display(LadaState state);
std::optional<LadaState> parse_state(std::string_view word);
std::string_view backend_word(LadaBackend backend);
std::optional<LadaBackend> parse_backend(std::string_view word);
std::string_view preference_word(LadaBackendPreference preference);
std::optional<LadaBackendPreference> parse_preference(std::string_view word);

// The release this build accepts.
inline constexpr std::string_view kRequiredLadaAddonVersion = "0.1.0";
inline constexpr std::uint32_t kLadaProtocolVersion = 1;

struct CudaCompatibility {
    std::string package;
    std::string variant;
    std::uint32_t minimum_driver_major = 0;
    bool operator==(const CudaCompatibility&) const = default;
};

struct XpuCompatibility {
    std::string package;
    std::vector<std::string> kernel_drivers;
    bool requires_render_node = false;
    bool operator==(const XpuCompatibility&) const = default;
};

struct LadaBackendCompatibility {
    CudaCompatibility cuda;
    XpuCompatibility xpu;
    bool operator==(const LadaBackendCompatibility&) const = default;
};

struct LadaDeployment {
    std::string addon_version;
    std::uint32_t protocol_version = 0;
    std::string upstream_revision;
    std::string model_revision;
    LadaBackendCompatibility backend_compatibility;
    LadaBackend selected_backend = LadaBackend::Cuda;
    std::string selected_package;
    std::map<std::string, std::string> artifact_sha256;
    std::filesystem::path executable;
    std::filesystem::path probe_config;
    bool operator==(const LadaDeployment&) const = default;
};

struct LadaReadiness {
    LadaState status = LadaState::NotInstalled;
    std::optional<std::string> reason;
    LadaBackendPreference configured_backend = LadaBackendPreference::Auto;
    std::optional<LadaBackend> active_backend;
    std::optional<json> probe_evidence;
    bool operator==(const LadaReadiness&) const = default;
};

struct SidecarProbeReport {
    std::string addon_version;
    std::uint32_t protocol_version = 0;
    std::string upstream_revision;
    bool revision_compatible = false;
    std::string model_revision;
    bool model_revision_compatible = false;
    bool weights_ready = false;
    std::string requested_backend;
    std::optional<LadaBackend> active_backend;
    bool ready = false;
    std::optional<std::string> reason;
    std::vector<std::string> issues;
    json backend_evidence;
    json model_evidence;
    std::optional<std::string> model_error;
    std::optional<std::string> backend_error;
};

// Readers of the JSON forms; the error is the reader's own description.
std::expected<LadaDeployment, std::string> parse_lada_deployment(std::string_view text);
std::expected<LadaReadiness, std::string> parse_lada_readiness(std::string_view text);
std::expected<SidecarProbeReport, std::string> parse_sidecar_probe_report(std::string_view text);
std::expected<LadaBackendCompatibility, std::string> compatibility_from_json(const json& value);

nlohmann::ordered_json compatibility_to_json(const LadaBackendCompatibility& compatibility);
// `deployment.json` as written: pretty, keys in record order; fails on a path that is not UTF-8.
std::expected<std::string, std::string> serialize_lada_deployment(const LadaDeployment& deployment);
// `readiness.json` as written: pretty, keys in record order, no line break after the last brace.
std::string serialize_lada_readiness(const LadaReadiness& readiness);
// The readiness as clients see it (status, reason, configured_backend, active_backend, probe_evidence).
json serialize_lada_readiness_view(const LadaReadiness& readiness);
// The whole report as one object (its keys sorted), kept as a readiness's probe evidence.
std::expected<json, std::string> serialize_sidecar_probe_report(const SidecarProbeReport& report);

LadaReadiness new_lada_readiness(LadaState status, LadaBackendPreference preference, std::string reason);
bool issues_require_repair(const std::vector<std::string>& issues);
std::string_view inactive_accelerator_reason();

// A reason built from text the program does not control: trimmed, and cut to 512 characters
// followed by "…".
std::string bounded_lada_text(std::string_view text);

// Replaces `readiness.json` in `lada_dir` atomically (temporary file, flush, rename, folder flush).
std::expected<void, std::string> write_lada_readiness_file(const std::filesystem::path& lada_dir,
                                                           const LadaReadiness& readiness);

}  // namespace mirrowdale::services::lada
