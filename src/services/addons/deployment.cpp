/*
 * Installs the tagger's Python packages, proves them with a probe and keeps the outcome as a JSON
 * record, so that later checks need not reinstall. ensure_tagger_dependencies first compares the
 * record with revision strings built from the package list, then probes the environment again; a
 * mismatch in either leads to reconcile_tagger_dependencies. That function installs, probes, falls
 * back to the CPU set when CUDA fails, and writes the record last, so the record describes
 * packages that had passed the probe. Nothing is held in memory between calls: the record and the
 * virtual environment carry the state.
 */
#include "services/addons/deployment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "services/addons/log_target.hpp"
#include "services/addons/sidecar.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/subprocess.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::addons {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRecordName = "dependency-deployment.json";

// Bare distribution names, because pip uninstalls by name; the specifiers in the header carry
// extras and versions and serve for installing.
const std::vector<std::string> kAllOnnxDistributions = {"onnxruntime", "onnxruntime-gpu", "nvidia-cudnn-cu12"};
// What a fallback takes away. Plain onnxruntime is left out because the CPU set installs it next.
const std::vector<std::string> kCudaPair = {"onnxruntime-gpu", "nvidia-cudnn-cu12"};

// Run by the environment's interpreter: what ONNX Runtime it imports and what it offers.
constexpr std::string_view kProbeScript = R"PY(import importlib.metadata
import json
import onnxruntime

packages = {}
for name in ("onnxruntime", "onnxruntime-gpu", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"):
    try:
        packages[name] = importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        pass
preload = {"attempted": False, "succeeded": None, "error": None}
if hasattr(onnxruntime, "preload_dlls"):
    preload["attempted"] = True
    try:
        onnxruntime.preload_dlls(directory="")
        preload["succeeded"] = True
    except Exception as exc:
        preload["succeeded"] = False
        preload["error"] = str(exc)
print(json.dumps({
    "onnxruntime": onnxruntime.__version__,
    "available_providers": onnxruntime.get_available_providers(),
    "packages": packages,
    "preload": preload,
}))
)PY";

// For "  a b\n" the first kept character is at 2 and the last at 4, so 4 - 2 + 1 = 3 characters
// remain. Text of whitespace alone gives an empty string.
std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

// Used for error texts. The key is looked up first because operator[] on a const json must not be
// given a missing key.
std::string debug_value(const json& report, std::string_view key) {
    if (!report.is_object() || !report.contains(key)) return "None";
    return util::to_compact(report[std::string(key)]);
}

bool contains(const std::vector<std::string>& list, std::string_view entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// The type is tested before get, which throws on a value that is not a string; a missing key or
// another type simply counts as unequal.
bool text_is(const json& object, std::string_view key, std::string_view value) {
    return object.is_object() && object.contains(key) && object[std::string(key)].is_string() &&
           object[std::string(key)].get<std::string>() == value;
}

std::string_view distribution_of(std::string_view runtime) { return runtime == "cuda" ? "onnxruntime-gpu" : "onnxruntime"; }

}  // namespace

std::vector<std::string> cpu_package_set(const std::vector<std::string>& packages) {
    std::vector<std::string> cpu;
    for (const auto& entry : packages) {
        if (entry == kCudnnSpecifier) continue;
        cpu.push_back(entry == kCudaSpecifier ? std::string(kCpuSpecifier) : entry);
    }
    return cpu;
}

// Revisions are compared as plain text, so reordering the list, changing a version or changing the
// generation makes existing records stale and leads to a new install.
std::string package_set_revision(const std::vector<std::string>& packages) {
    return fmt::format("{}:linux:{}", kTaggerDeploymentGeneration, fmt::join(packages, "|"));
}

// With the variable set, "auto-tagger" and cpu_set give auto-tagger-cpu.lock. The two sets need
// separate locks because they pin different ONNX Runtime distributions. A path that is not a
// regular file, or cannot be examined, yields no lock.
std::optional<fs::path> addon_lock_file(std::string_view id, bool cpu_set) {
    const char* dir = std::getenv("MIRROWDALE_ADDON_LOCK_DIR");
    if (!dir || !*dir) return std::nullopt;
    fs::path lock = fs::path(dir) / fmt::format("{}{}.lock", id, cpu_set ? "-cpu" : "");
    std::error_code ec;
    if (!fs::is_regular_file(lock, ec)) return std::nullopt;
    return lock;
}

// Success means the requested list was installed. A successful return to the CPU build is still
// reported as an error, and reconcile_tagger_dependencies tells that case from a total failure by
// the message text.
std::expected<void, std::string> install_python_dependencies(std::string_view id,
                                                             const std::vector<std::string>& packages,
                                                             const fs::path& venv) {
    if (packages.empty()) {
        util::log::info(kSidecarLogTarget, "[Addon] No Python dependencies to install");
        return {};
    }
    if (!contains(packages, kCudaSpecifier)) return pip_install_packages(venv, packages, addon_lock_file(id, false));
    // The CPU and GPU distributions both install the same onnxruntime Python package, so whichever
    // is present goes before the GPU build is put in; otherwise their files would mix.
    if (auto removed = pip_uninstall_packages(venv, kAllOnnxDistributions); !removed) return removed;
    auto gpu = pip_install_packages(venv, packages, addon_lock_file(id, false));
    if (gpu) return {};
    util::log::warn(kLogTarget, "[Addon:{}] GPU runtime installation failed; restoring CPU runtime", id);
    // The result is kept instead of returned at once: the CPU install is attempted even if this
    // cleanup fails, and the cleanup error is reported afterwards.
    auto cleanup = pip_uninstall_packages(venv, kCudaPair);
    auto cpu = pip_install_packages(venv, cpu_package_set(packages), addon_lock_file(id, true));
    // This message must not contain the "restored the CPU inference runtime" phrase, or the caller
    // would take a failed restoration for a usable CPU environment.
    if (!cpu) return std::unexpected(fmt::format("{}; CPU runtime restoration also failed: {}", gpu.error(), cpu.error()));
    if (!cleanup)
        return std::unexpected(fmt::format(
            "{}; restored the CPU inference runtime after GPU cleanup failed: {}; use Repair to retry CUDA", gpu.error(),
            cleanup.error()));
    return std::unexpected(fmt::format("{}; restored the CPU inference runtime; use Repair to retry CUDA", gpu.error()));
}

// Runs the script with the environment's own interpreter, so it sees that environment's packages,
// and turns each unmet condition into an error. On success the whole report is returned, since the
// caller stores it in the record.
std::expected<json, std::string> probe_onnx_runtime(const fs::path& venv, std::string_view distribution) {
    util::RunOptions options;
    options.spawn.argv = {venv_python(venv).string(), "-c", std::string(kProbeScript)};
    TRY_WITH(ran, util::run(options), failure_after("Failed to probe ONNX Runtime"));
    if (!ran.status.success()) return std::unexpected(fmt::format("ONNX Runtime probe failed: {}", trimmed(ran.err)));
    TRY_WITH(report, util::parse_json(ran.out), failure_after("ONNX Runtime probe returned invalid JSON"));
    if (!report.is_object() || !report.contains("packages") || !report["packages"].is_object())
        return std::unexpected(std::string("ONNX Runtime probe omitted package versions"));
    const json& packages = report["packages"];
    // The imported module and the installed metadata are checked separately. Both builds import as
    // onnxruntime with the same version number, so only the distribution name tells which one is
    // installed.
    if (!text_is(report, "onnxruntime", kOnnxRuntimeVersion))
        return std::unexpected(fmt::format("ONNX Runtime probe imported version {}, expected {}",
                                           debug_value(report, "onnxruntime"), kOnnxRuntimeVersion));
    if (!text_is(packages, distribution, kOnnxRuntimeVersion))
        return std::unexpected(fmt::format("ONNX Runtime probe expected {} {}, got {}", distribution,
                                           kOnnxRuntimeVersion, debug_value(packages, distribution)));
    if (distribution == "onnxruntime" && packages.contains("onnxruntime-gpu"))
        return std::unexpected(std::string("ONNX Runtime CPU probe found a conflicting GPU distribution"));
    if (distribution == "onnxruntime-gpu") {
        if (packages.contains("onnxruntime"))
            return std::unexpected(std::string("ONNX Runtime GPU probe found a conflicting CPU distribution"));
        // A build without preload_dlls reports attempted false and succeeded null, which passes
        // here. Failure needs both attempted true and succeeded false.
        const json preload = report.value("preload", json());
        if (preload.is_object() && preload.value("attempted", json()) == json(true) &&
            preload.value("succeeded", json()) == json(false)) {
            const json error = preload.value("error", json());
            return std::unexpected(fmt::format("ONNX Runtime GPU preload failed: {}",
                                               error.is_string() ? error.get<std::string>()
                                                                 : std::string("unknown native library error")));
        }
        for (std::string_view name : {"nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"})
            if (!packages.contains(name)) return std::unexpected(fmt::format("ONNX Runtime GPU probe is missing {}", name));
        // The GPU distribution being installed is not enough: the provider must also appear in the
        // list that the imported module reports.
        const json providers = report.value("available_providers", json());
        if (!providers.is_array() || std::find(providers.begin(), providers.end(), json("CUDAExecutionProvider")) == providers.end())
            return std::unexpected(std::string("ONNX Runtime GPU probe could not load CUDAExecutionProvider"));
    }
    return report;
}

// Works on a report alone, without starting Python, so it serves both for a fresh probe and for
// one stored in the record. It is stricter than the probe for CUDA: the probe asks that cuDNN be
// present, this asks for an exact version.
bool probe_matches_runtime(std::string_view runtime, const json& report) {
    if (runtime != "cpu" && runtime != "cuda") return false;
    if (!report.is_object() || !report.contains("packages") || !report["packages"].is_object()) return false;
    const json& packages = report["packages"];
    if (!text_is(report, "onnxruntime", kOnnxRuntimeVersion)) return false;
    if (!text_is(packages, distribution_of(runtime), kOnnxRuntimeVersion)) return false;
    // This version repeats the one in kCudnnSpecifier; if the two drift apart, a correctly
    // installed CUDA set is rejected and replaced by the CPU one.
    return runtime != "cuda" || text_is(packages, "nvidia-cudnn-cu12", "9.24.0.43");
}

// A file that is missing, unparsable or of the wrong shape gives an empty result, which
// deployment_needs_reconcile treats as a reason to install again.
std::optional<AddonDependencyDeployment> read_dependency_deployment(const fs::path& folder) {
    std::ifstream in(folder / std::string(kRecordName), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = util::parse_json(text.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& r = *parsed;
    for (std::string_view key : {"desired_revision", "installed_revision", "runtime"})
        if (!r.contains(key) || !r[std::string(key)].is_string()) return std::nullopt;
    if (!r.contains("probe")) return std::nullopt;
    AddonDependencyDeployment record{r["desired_revision"], r["installed_revision"], r["runtime"], r["probe"], {}};
    // The warning may be absent, null or a string; a value of another type rejects the whole
    // record.
    if (r.contains("warning") && r["warning"].is_string()) record.warning = r["warning"].get<std::string>();
    else if (r.contains("warning") && !r["warning"].is_null()) return std::nullopt;
    return record;
}

// Judges by the record alone and starts no process, so it cannot notice packages changed since;
// verify_committed_deployment covers that.
bool deployment_needs_reconcile(const fs::path& folder, const std::string& desired, const std::string& cpu) {
    auto record = read_dependency_deployment(folder);
    if (!record) return true;
    if (record->desired_revision != desired) return true;
    if (!probe_matches_runtime(record->runtime, record->probe)) return true;
    // A CPU record is settled only as an explained fallback, with its warning and the CPU
    // revision. Since desired_revision still names the CUDA list, a machine that fell back does
    // not repeat the GPU install at each start.
    if (record->runtime == "cpu") return !record->warning || record->installed_revision != cpu;
    return record->installed_revision != desired;
}

// Probes the live environment for the runtime the record names. Revisions are not compared here,
// so callers run deployment_needs_reconcile first.
std::expected<void, std::string> verify_committed_deployment(const fs::path& folder, const fs::path& venv) {
    auto record = read_dependency_deployment(folder);
    if (!record) return std::unexpected(std::string("Auto Tagger dependency deployment is missing"));
    if (record->runtime != "cpu" && record->runtime != "cuda")
        return std::unexpected(fmt::format("Unknown deployed inference runtime: {}", record->runtime));
    TRY(report, probe_onnx_runtime(venv, distribution_of(record->runtime)));
    if (!probe_matches_runtime(record->runtime, report))
        return std::unexpected(
            fmt::format("Committed {} runtime no longer matches the exact managed dependency set", record->runtime));
    return {};
}

// Ends with a proved and recorded runtime or with an error. With invalidate_first the record is
// not consulted and the install always runs; without it, a record that still fits is returned
// untouched.
std::expected<AddonDependencyDeployment, std::string> reconcile_tagger_dependencies(
    const fs::path& folder, const fs::path& venv, const std::vector<std::string>& packages, bool invalidate_first) {
    const std::string desired = package_set_revision(packages);
    const std::string cpu_revision = package_set_revision(cpu_package_set(packages));
    const fs::path record_path = folder / std::string(kRecordName);
    std::error_code ec;
    if (invalidate_first) {
        // The old record goes before any package is touched, so an install that breaks off leaves
        // no record claiming the former state.
        if (fs::exists(record_path, ec) && !fs::remove(record_path, ec))
            return std::unexpected(fmt::format("Failed to invalidate dependency deployment: {}", ec.message()));
    } else if (!deployment_needs_reconcile(folder, desired, cpu_revision)) {
        auto record = read_dependency_deployment(folder);
        if (!record) return std::unexpected(std::string("Auto Tagger dependency deployment disappeared"));
        return std::move(*record);
    }
    std::string runtime = contains(packages, kCudaSpecifier) ? "cuda" : "cpu";
    std::optional<std::string> warning;
    if (auto installed = install_python_dependencies("auto-tagger", packages, venv); !installed) {
        // The match on this phrase is the contract with install_python_dependencies: with it the
        // CPU set is in place and work goes on with a warning, without it there is no usable
        // runtime.
        if (installed.error().find("restored the CPU inference runtime") == std::string::npos)
            return std::unexpected(installed.error());
        runtime = "cpu";
        warning = installed.error();
    }
    auto report = probe_onnx_runtime(venv, distribution_of(runtime));
    std::optional<std::string> failure;
    if (!report) failure = report.error();
    else if (!probe_matches_runtime(runtime, *report))
        failure = fmt::format("Installed {} runtime does not match the exact managed dependency set", runtime);
    if (failure) {
        // There is nothing further to fall back to once the CPU build itself fails its proof.
        if (runtime == "cpu") return std::unexpected(*failure);
        if (auto removed = pip_uninstall_packages(venv, kCudaPair); !removed)
            return std::unexpected(fmt::format("GPU runtime probe failed: {}; GPU cleanup also failed: {}", *failure,
                                               removed.error()));
        if (auto cpu = pip_install_packages(venv, cpu_package_set(packages), addon_lock_file("auto-tagger", true)); !cpu)
            return std::unexpected(fmt::format("GPU runtime probe failed: {}; CPU runtime restoration also failed: {}",
                                               *failure, cpu.error()));
        // A successful CPU probe has already checked both versions that probe_matches_runtime
        // would check for "cpu", so no second comparison follows.
        report = probe_onnx_runtime(venv, "onnxruntime");
        if (!report) return std::unexpected(report.error());
        runtime = "cpu";
        warning = fmt::format(
            "GPU runtime probe failed: {}; restored the verified CPU inference runtime; use Repair to retry CUDA", *failure);
    }
    // After a fallback the two revisions differ: desired names the CUDA list, installed the CPU
    // list. With CUDA in place they are the same string.
    AddonDependencyDeployment record{desired, runtime == "cuda" ? desired : cpu_revision, runtime, *report, warning};
    ordered_json out;
    out["desired_revision"] = record.desired_revision;
    out["installed_revision"] = record.installed_revision;
    out["runtime"] = record.runtime;
    out["probe"] = ordered_json::parse(util::to_compact(record.probe));
    out["warning"] = record.warning ? ordered_json(*record.warning) : ordered_json(nullptr);
    // The text is written beside the record and renamed over, so readers do not meet a
    // half-written file; the same folder keeps the rename within one filesystem. The inner block
    // closes the stream before the rename.
    const fs::path temporary = folder / "dependency-deployment.json.tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << util::to_pretty(out);
        file.flush();
        if (!file) return std::unexpected(std::string("Failed to write dependency deployment: write failed"));
    }
    // If the process stops between this removal and the rename, no record exists, which the next
    // check reads as a need to reconcile.
    if (fs::exists(record_path, ec) && !fs::remove(record_path, ec))
        return std::unexpected(fmt::format("Failed to replace dependency deployment: {}", ec.message()));
    fs::rename(temporary, record_path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to commit dependency deployment: {}", ec.message()));
    return record;
}

std::expected<void, std::string> ensure_tagger_dependencies(const fs::path& folder, const fs::path& venv,
                                                            const std::vector<std::string>& packages) {
    const std::string desired = package_set_revision(packages);
    const std::string cpu = package_set_revision(cpu_package_set(packages));
    if (deployment_needs_reconcile(folder, desired, cpu)) {
        TRY_OK(reconcile_tagger_dependencies(folder, venv, packages, false));
        return {};
    }
    if (verify_committed_deployment(folder, venv)) return {};
    // The record still matches the desired revision here, so passing false would return it at once
    // and leave the broken environment as it is.
    TRY_OK(reconcile_tagger_dependencies(folder, venv, packages, true));
    return {};
}

}  // namespace mirrowdale::services::addons
