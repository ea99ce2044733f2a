#pragma once
// The folders whose files the webview's asset protocol may read. It starts empty; the start-up
// job grants each watched directory. A requested path is canonicalised (every link resolved, "."
// and ".." gone) before it is compared with the granted folders component by component, so
// neither "../" nor a link out of a granted folder reaches anything else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::shell_logic {

class AssetScope {
public:
    // Grants a folder (canonicalised; an error when it does not exist).
    std::expected<void, std::string> allow_directory(const std::filesystem::path& dir);
    // The canonical path of an existing regular file inside a granted folder, or an error.
    std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& requested) const;
    std::vector<std::filesystem::path> directories() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::filesystem::path> dirs_;
};

// True when `path` is `dir` or lies below it, judged on whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// "/home/a%20b/c.mp4" of an asset URL → the file-system path it names.
std::optional<std::string> percent_decode(std::string_view text);

// One byte range of a file of `size` bytes: first and last byte, inclusive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};

enum class RangeResult { Whole, Partial, Unsatisfiable };

// Reads a Range header ("bytes=0-", "bytes=100-199", "bytes=-500"). Only the first range of a
// list is answered. A header that is not a byte range is ignored (the whole file is sent).
// `max_length` caps a partial answer so that one request never holds more than that in memory.
struct RangeAnswer {
    RangeResult result = RangeResult::Whole;
    ByteRange range;
};
RangeAnswer parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_length);

}  // namespace mirrowdale::shell_logic
