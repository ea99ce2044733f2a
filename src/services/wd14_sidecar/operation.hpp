#pragma once
// One WD14 tag-file operation over whole watched directories: import (tags of each sidecar added to
// its media as manual tags), absorb (the same, then the sidecar removed once proven unchanged) and
// export (each media's tags written into its sidecar). Operations run one at a time in the process;
// every sidecar group ends as one result of the report, and one group's failure never stops the
// others.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/registry.hpp"
#include "services/wd14_sidecar/grouping.hpp"
#include "util/api_error.hpp"
#include "util/json.hpp"

namespace mirrowdale::services::wd14_sidecar {

inline constexpr std::size_t kMaxSelections = 100;
inline constexpr std::size_t kMaxExportTags = 10'000;

enum class Wd14Operation { Import, Absorb, Export };

enum class Wd14SidecarStatus {
    Imported,
    Absorbed,
    Exported,
    SkippedMissing,
    SkippedExists,
    ImportedNotRemoved,
    FailedValidation,
    FailedRead,
    FailedDatabase,
    FailedWrite,
    ConflictingMediaStem,
};

std::string_view operation_word(Wd14Operation operation);
std::string_view status_word(Wd14SidecarStatus status);

struct Wd14Request {
    std::vector<DirectorySelection> directories;
    bool overwrite = false;
};

struct Wd14SidecarResult {
    std::string sidecar_path;
    std::vector<MediaTarget> targets;
    Wd14SidecarStatus status;
    std::uint64_t tags_parsed = 0;
    std::uint64_t tags_added = 0;
    std::optional<std::string> error;
};

struct Wd14Summary {
    std::uint64_t directories = 0;
    std::uint64_t media_candidates = 0;
    std::uint64_t sidecars_found = 0;
    std::uint64_t sidecars_succeeded = 0;
    std::uint64_t sidecars_skipped = 0;
    std::uint64_t sidecars_failed = 0;
    std::uint64_t tags_parsed = 0;
    std::uint64_t tags_added = 0;
    std::uint64_t sidecars_written = 0;
    std::uint64_t sidecars_removed = 0;
};

struct Wd14Report {
    Wd14Operation operation;
    Wd14Summary summary;
    std::vector<Wd14SidecarResult> results;
};

// Waits while another operation runs. The case probe is the file system's own unless a test
// gives another.
util::ApiResult<Wd14Report> run_wd14_operation(const db::LibraryRegistry& libraries, Wd14Operation operation,
                                               Wd14Request request, const CaseProbe& probe = probe_case_insensitive);

// Failures first, then skips, then successes; by sidecar path (bytes) within each.
void sort_sidecar_results(std::vector<Wd14SidecarResult>& results);

// The report with its keys in field order.
util::ordered_json report_json(const Wd14Report& report);

}  // namespace mirrowdale::services::wd14_sidecar
