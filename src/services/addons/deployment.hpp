#pragma once
// The automatic tagger's inference packages: the CUDA build of ONNX Runtime is tried first and
// proved by a probe that the environment's own interpreter runs; when it cannot be installed or
// fails its proof, the CPU build is put back, proved instead, and the reason kept as a warning.
// The proved outcome is committed to `dependency-deployment.json`, and later checks compare the
// environment with it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::addons {

inline constexpr std::string_view kTaggerDeploymentGeneration = "2026-07-21-cudnn-9.24.0.43";
inline constexpr std::string_view kCudaSpecifier = "onnxruntime-gpu[cuda,cudnn]==1.23.2";
inline constexpr std::string_view kCudnnSpecifier = "nvidia-cudnn-cu12==9.24.0.43";
inline constexpr std::string_view kCpuSpecifier = "onnxruntime==1.23.2";
inline constexpr std::string_view kOnnxRuntimeVersion = "1.23.2";

struct AddonDependencyDeployment {
    std::string desired_revision;
    std::string installed_revision;
    std::string runtime;  // "cuda" or "cpu"
    nlohmann::json probe;
    std::optional<std::string> warning;
};

std::vector<std::string> cpu_package_set(const std::vector<std::string>& packages);
// generation:linux:spec|spec|...
std::string package_set_revision(const std::vector<std::string>& packages);

// The add-on's own pip run; for a list with the CUDA build, a failed install puts the CPU build
// back and fails with a text holding "restored the CPU inference runtime".
std::expected<void, std::string> install_python_dependencies(std::string_view id,
                                                             const std::vector<std::string>& packages,
                                                             const std::filesystem::path& venv);

std::expected<nlohmann::json, std::string> probe_onnx_runtime(const std::filesystem::path& venv,
                                                              std::string_view distribution);
bool probe_matches_runtime(std::string_view runtime, const nlohmann::json& report);

std::optional<AddonDependencyDeployment> read_dependency_deployment(const std::filesystem::path& folder);
bool deployment_needs_reconcile(const std::filesystem::path& folder, const std::string& desired, const std::string& cpu);
std::expected<void, std::string> verify_committed_deployment(const std::filesystem::path& folder,
                                                             const std::filesystem::path& venv);
std::expected<AddonDependencyDeployment, std::string> reconcile_tagger_dependencies(
    const std::filesystem::path& folder, const std::filesystem::path& venv, const std::vector<std::string>& packages,
    bool invalidate_first);
// What a start of the tagger runs before spawning it.
std::expected<void, std::string> ensure_tagger_dependencies(const std::filesystem::path& folder,
                                                            const std::filesystem::path& venv,
                                                            const std::vector<std::string>& packages);

// The hash lock pip installs from: the file named for the add-on (and, for the CPU set, "-cpu")
// in the folder of MIRROWDALE_ADDON_LOCK_DIR, when that variable is set and the file exists.
std::optional<std::filesystem::path> addon_lock_file(std::string_view id, bool cpu_set);

}  // namespace mirrowdale::services::addons
