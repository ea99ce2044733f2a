#pragma once
// The files the last full scan of a directory did not import, and why. A scan that refuses a file
// (an empty or cut-off file under a media name, a picture format the library does not read, a
// name the scans leave out) would otherwise say so only in the log; the directory's screen lists
// them from here. One small JSON file per directory in the library's `scan_refusals` folder,
// replaced as a whole by each scan (so a file that is mended, removed or imported since drops
// out), removed when the scan refused nothing or the directory is removed. Blocking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace mirrowdale::services {

struct ScanRefusal {
    std::string path;    // as the scan found it, lossy UTF-8
    std::string reason;  // a sentence for the user
};

// At most this many files are kept by name; the count covers them all.
inline constexpr std::size_t kKeptScanRefusals = 200;

// The reason a file the walk found is left out before any import, or an empty text for a file the
// scans pass over without a word (no media extension, a hidden file).
std::string refusal_before_import(const std::filesystem::path& path);

// The reason for an import that refused the file with `message` (an import message or error).
std::string refusal_of_import(const std::filesystem::path& path, const std::string& message);

// Replaces the record of `directory_id` with `refused` (of which `total` were found in all); an
// empty list removes it. Failures are logged, never raised: the scan's own result stands.
void record_scan_refusals(const std::filesystem::path& library_root, std::int64_t directory_id,
                          const std::vector<ScanRefusal>& refused, std::uint64_t total);

// {"count": n, "files": [{"path", "reason"}]} of the last scan; a count of 0 and no files when
// nothing is recorded or the record cannot be read.
util::json scan_refusals_json(const std::filesystem::path& library_root, std::int64_t directory_id);

void forget_scan_refusals(const std::filesystem::path& library_root, std::int64_t directory_id);

}  // namespace mirrowdale::services
