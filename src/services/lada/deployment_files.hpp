#pragma once
// The last steps of a restoration add-on deployment: the unpacked models checked against the
// manifest, the three description files (`probe.json`, `release-manifest.json`,
// `deployment.json`) written and flushed, and the activation that swaps the verified staging
// folder into place with folder renames, keeping the previous deployment aside until the swap
// has succeeded.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/lada/manifest.hpp"
#include "services/lada/records.hpp"

namespace mirrowdale::services::lada {

std::expected<void, std::string> sync_lada_directory(const std::filesystem::path& path);

std::expected<void, std::string> verify_installed_lada_models(const std::filesystem::path& staging_dir,
                                                              const std::vector<LadaModel>& models);

LadaDeployment build_lada_deployment(const std::filesystem::path& root, const LadaReleaseManifest& manifest,
                                     LadaBackend backend, const std::string& package_key);

std::expected<void, std::string> write_lada_deployment_files(const std::filesystem::path& staging_dir,
                                                             const LadaReleaseManifest& manifest,
                                                             const LadaDeployment& deployment,
                                                             LadaBackendPreference requested);

std::expected<void, std::string> write_synced_file(const std::filesystem::path& path, std::string_view bytes,
                                                   std::string_view label);

std::expected<void, std::string> activate_lada_deployment(const std::filesystem::path& staging,
                                                          const std::filesystem::path& final_dir,
                                                          const std::filesystem::path& backup);

}  // namespace mirrowdale::services::lada
