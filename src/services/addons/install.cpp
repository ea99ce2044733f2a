// Installing, repairing and removing add-ons: blocking work, run on the blocking pool.

#include <fstream>

#include <fmt/format.h>

#include "services/addons/deployment.hpp"
#include "services/addons/log_target.hpp"
#include "services/addons/manager.hpp"
#include "services/addons/sidecar.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::addons {

namespace {

namespace fs = std::filesystem;
using K = AddonStatus::Kind;
using Result = std::expected<void, std::string>;

// symlink_status does not follow links, so a dangling symlink still counts as an entry. A path
// whose status cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return !ec;
}

// Created or truncated, byte for byte.
Result write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the test brings out errors of buffered data, such as a full disk, which the
    // destructor could not report.
    out.flush();
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return {};
}

// The record comparison comes first because it costs one file read, while the verification starts
// a Python process. Any verification error counts as a need for repair.
bool tagger_needs_repair(const fs::path& folder, const fs::path& venv, const AddonDefinition& definition) {
    const auto packages = addon_pip_packages(definition);
    if (deployment_needs_reconcile(folder, package_set_revision(packages), package_set_revision(cpu_package_set(packages))))
        return true;
    return !verify_committed_deployment(folder, venv).has_value();
}

}  // namespace

// failure_format must hold two placeholders, the path and then the error; it is a runtime
// argument, so the compiler cannot check that. The folder must already exist. The first failure
// stops the loop and leaves the files written before it.
Result AddonManager::write_sources(std::string_view id, std::string_view failure_format) const {
    const fs::path folder = addon_dir(id);
    for (const auto& file : builtin_sidecar_files(id)) {
        const fs::path path = folder / std::string(file.name);
        if (auto written = write_file(path, file.text); !written)
            return std::unexpected(fmt::format(fmt::runtime(failure_format), path.string(), written.error()));
    }
    return {};
}

// Takes one of four routes: refusal for managed bundles, refresh or repair for an add-on already
// installed, a marker file for built-ins, and a full environment build for the rest.
Result AddonManager::install_addon(std::string_view id) {
    const auto* definition = find_addon(id);
    if (!definition) return std::unexpected(fmt::format("Unknown addon: {}", id));
    if (definition->installation == AddonInstallationKind::ManagedBundle)
        return std::unexpected(fmt::format("Addon '{}' requires its verified managed-bundle installer", id));
    const fs::path folder = addon_dir(id);
    const fs::path venv = folder / "venv";

    if (is_installed(*definition)) {
        if (id == "auto-tagger" && tagger_needs_repair(folder, venv, *definition)) return repair_addon_sources(id);
        // Sources are rewritten even when nothing else needs doing, so the folder follows the
        // texts this build of the program carries.
        if (auto written = write_sources(id, "Failed to write {}: {}"); !written) return written;
        set_addon_status(id, AddonStatus::of(K::Installed));
        util::log::info(kLogTarget, "[AddonManager] Addon '{}' already installed", id);
        return {};
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create addon directory: {}", ec.message()));
    if (definition->runtime == AddonRuntimeKind::Builtin) {
        if (auto written = write_file(folder / "installed.json", "{\"installed\":true}\n"); !written)
            return std::unexpected(fmt::format("Failed to write install marker: {}", written.error()));
        set_addon_status(id, AddonStatus::of(K::Installed));
        util::log::info(kLogTarget, "[AddonManager] Built-in addon '{}' installed", id);
        return {};
    }
    // From here until the end nothing counts as installed; a failure takes the environment away
    // again, so every route and screen finds the add-on not installed and offers to install it.
    const fs::path marker = install_marker(id);
    // Written before the old environment is removed. If the process dies later on, the marker
    // stays behind, and repair_addon_sources takes it as a sign to install from the start.
    if (auto marked = write_file(marker, "{}\n"); !marked)
        return std::unexpected(fmt::format("Failed to write install marker: {}", marked.error()));
    // Must be given an error, since it reads result.error(). The environment is removed before the
    // marker, so an interruption between the two still leaves the install marked as unfinished.
    auto failed = [&](Result result) {
        std::error_code ignored;
        fs::remove_all(venv, ignored);
        fs::remove(marker, ignored);
        set_addon_status(id, AddonStatus::of(K::NotInstalled));
        util::log::warn(kLogTarget, "[AddonManager] Installing addon '{}' failed: {}", id, result.error());
        return result;
    };
    fs::remove_all(venv, ec);  // what an install cut short left
    auto python = find_python3();
    if (!python) return failed(std::unexpected(std::string("Could not find Python 3 on PATH")));
    // Checked before the environment is created, because a virtual environment keeps the Python
    // version of the interpreter that made it.
    if (id == "auto-tagger")
        if (auto checked = check_tagger_python(*python); !checked) return failed(checked);
    if (auto made = create_venv(*python, venv); !made) return failed(made);
    const auto packages = addon_pip_packages(*definition);
    if (id == "auto-tagger") {
        // The dependency record lies in the add-on's folder, outside venv, and can outlive the
        // environment just removed. Passing true keeps such a record from being accepted for an
        // empty environment.
        if (auto deployed = reconcile_tagger_dependencies(folder, venv, packages, true); !deployed)
            return failed(std::unexpected(deployed.error()));
    } else if (auto installed = install_python_dependencies(id, packages, venv); !installed) {
        return failed(installed);
    }
    if (auto written = write_sources(id, "Failed to write {}: {}"); !written) return failed(written);
    if (!builtin_sidecar_files(id).empty()) util::log::info(kLogTarget, "[AddonManager] Deployed sources for addon '{}'", id);
    // The commit point, hence after the packages and sources. remove also returns false for a file
    // that is already gone, so only a set error code counts as failure.
    if (!fs::remove(marker, ec) && ec)
        return failed(std::unexpected(fmt::format("Failed to finish install: {}", ec.message())));
    set_addon_status(id, AddonStatus::of(K::Installed));
    util::log::info(kLogTarget, "[AddonManager] Addon '{}' installed successfully", id);
    return {};
}

// Reinstalls packages and sources into the existing environment. Unlike install_addon, a failure
// on this path neither deletes the environment nor sets the status to NotInstalled.
Result AddonManager::repair_addon_sources(std::string_view id) {
    const auto* definition = find_addon(id);
    if (!definition) return std::unexpected(fmt::format("Unknown addon: {}", id));
    if (definition->installation == AddonInstallationKind::ManagedBundle)
        return std::unexpected(fmt::format("Addon '{}' must be repaired by its verified managed-bundle installer", id));
    if (definition->runtime == AddonRuntimeKind::Builtin)
        return std::unexpected(fmt::format("Addon '{}' does not require a sidecar", id));
    const fs::path folder = addon_dir(id);
    const fs::path venv = folder / "venv";
    // Without an environment, or with an install marker left over, there is nothing complete to
    // repair, so the full install runs.
    if (!entry_exists(venv) || entry_exists(install_marker(id))) return install_addon(id);
    const auto packages = addon_pip_packages(*definition);
    if (id == "auto-tagger") {
        if (!check_tagger_python(venv_python(venv).string())) {
            auto python = find_python3();
            if (!python) return std::unexpected(std::string("Could not find Python 3 on PATH"));
            // The replacement interpreter is found and checked before the old environment is
            // deleted; if none fits, the existing one stays.
            if (auto checked = check_tagger_python(*python); !checked) return checked;
            std::error_code ec;
            fs::remove_all(venv, ec);
            if (ec) return std::unexpected(fmt::format("Failed to replace unsupported managed environment: {}", ec.message()));
            if (auto made = create_venv(*python, venv); !made) return made;
        }
        // Passing true makes Repair try CUDA again; a settled CPU fallback record would otherwise
        // be returned without an install.
        TRY_OK(reconcile_tagger_dependencies(folder, venv, packages, true));
    } else if (auto installed = install_python_dependencies(id, packages, venv); !installed) {
        return installed;
    }
    if (auto written = write_sources(id, "Failed to deploy {}: {}"); !written) return written;
    set_addon_status(id, AddonStatus::of(K::Installed));
    return {};
}

util::ApiResult<void> AddonManager::uninstall_addon(std::string_view id) {
    auto fail = [&](std::string inner) {
        return std::unexpected(util::ApiError::internal(fmt::format("Failed to uninstall addon '{}': {}", id, inner)));
    };
    if (!find_addon(id)) return fail(fmt::format("Unknown addon: {}", id));
    {
        // Status and process are read under one lock, so they belong to the same moment. The
        // process is tested as well because it may still be held under another status. The lock
        // ends with this block, so a slow folder deletion does not block other users of the mutex.
        std::lock_guard lock(mutex_);
        auto it = runtimes_.find(id);
        if (it == runtimes_.end()) return fail(fmt::format("No state for addon '{}'", id));
        const auto& runtime = it->second;
        if (runtime.status.is(K::Starting) || runtime.status.is(K::Stopping) || runtime.status.is(K::Running) ||
            runtime.process)
            return fail(fmt::format("Addon '{}' must be stopped before uninstalling", id));
    }
    const fs::path folder = addon_dir(id);
    // A missing folder is no error: the uninstall still succeeds and sets the status. Otherwise
    // the environment, sources and dependency record go together with the folder.
    if (entry_exists(folder)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) return fail(fmt::format("Failed to remove addon directory: {}", ec.message()));
    }
    set_addon_status(id, AddonStatus::of(K::NotInstalled));
    util::log::info(kLogTarget, "[AddonManager] Addon '{}' uninstalled", id);
    return {};
}

}  // namespace mirrowdale::services::addons
