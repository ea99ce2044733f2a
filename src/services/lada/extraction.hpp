#pragma once
// Unpacks verified `.tar.zst` release packages into a staging folder, trusting nothing inside
// them: every entry must lie under its package's one layer ("runtime" or "models"), only regular
// files and folders are accepted (no links, devices, FIFOs or repeated files), the files of a
// package may not exceed the installed size its manifest declares, and cancellation is seen at
// every entry and every 1 MiB of data.  The first fault ends the job; what was written stays in
// the staging folder, which the installation discards.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mirrowdale::services::lada {

struct VerifiedLadaPackage {
    std::string name;
    std::filesystem::path archive;
    std::uint64_t installed_size = 0;
    std::string target;  // "runtime" or "models"
};

inline constexpr std::uint64_t kMaxPackageEntries = 1'000'000;

std::expected<void, std::string> extract_lada_package(const std::vector<VerifiedLadaPackage>& packages,
                                                      const std::filesystem::path& staging_dir,
                                                      const std::atomic<bool>& cancel,
                                                      std::uint64_t max_entries = kMaxPackageEntries);

}  // namespace mirrowdale::services::lada
