#include "services/import/scan_refusals.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "services/import/importer.hpp"
#include "services/media/media_files.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefusalsLog = "mirrowdale_lib::services::importer";

// Picture and video formats people keep beside their photos that the library does not import:
// a scan that passes over them says so, unlike the text, sidecar and system files around them.
constexpr std::array<std::string_view, 18> kUnreadFormats = {"svg", "heic", "heif", "avif", "jxl", "psd",
                                                             "raw", "dng",  "cr2",  "cr3",  "nef", "arw",
                                                             "orf", "rw2",  "ico",  "wmv",  "flv", "m4v"};

fs::path record_of(const fs::path& library_root, std::int64_t directory_id) {
    return library_root / "scan_refusals" / fmt::format("{}.json", directory_id);
}

bool empty_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

std::string refusal_before_import(const fs::path& path) {
    auto ext = lowercase_extension(path);
    if (!ext) return {};
    if (has_multi_dot_image_name(path)) {
        auto name = last_path_component(path);
        if (name && name->starts_with('.')) return {};
        return "Names with more than one dot are left out of scans";
    }
    for (auto unread : kUnreadFormats)
        if (*ext == unread) return fmt::format("{} files are not a format the library imports", *ext);
    return {};
}

std::string refusal_of_import(const fs::path& path, const std::string& message) {
    if (message == import_messages::kNotMedia) {
        if (empty_file(path)) return "The file is empty";
        return "The content is not a picture or video the library can read (a damaged file, or another "
               "format under this name)";
    }
    if (message == import_messages::kFileNotFound) return "The file was gone before it could be read";
    if (message == import_messages::kNotAFile) return "Not a regular file";
    return fmt::format("The import failed: {}", message);
}

void record_scan_refusals(const fs::path& library_root, std::int64_t directory_id,
                          const std::vector<ScanRefusal>& refused, std::uint64_t total) {
    const auto target = record_of(library_root, directory_id);
    if (refused.empty()) {
        forget_scan_refusals(library_root, directory_id);
        return;
    }
    util::json files = util::json::array();
    for (std::size_t i = 0; i < refused.size() && i < kKeptScanRefusals; ++i)
        files.push_back({{"path", refused[i].path}, {"reason", refused[i].reason}});
    const util::json record{{"count", total}, {"files", std::move(files)}};
    if (auto written = util::write_file_atomic(target, util::to_compact(record)); !written)
        util::log::warn(kRefusalsLog, "[Scan] Cannot record the files directory #{} did not import: {}", directory_id,
                        written.error());
}

util::json scan_refusals_json(const fs::path& library_root, std::int64_t directory_id) {
    util::json none{{"count", 0}, {"files", util::json::array()}};
    std::ifstream in(record_of(library_root, directory_id), std::ios::binary);
    if (!in) return none;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto record = util::parse_json(text);
    if (!record || !record->is_object() || !record->contains("count") || !(*record)["count"].is_number_unsigned() ||
        !record->contains("files") || !(*record)["files"].is_array())
        return none;
    util::json files = util::json::array();
    for (const auto& file : (*record)["files"]) {
        if (!file.is_object() || !file.contains("path") || !file["path"].is_string() || !file.contains("reason") ||
            !file["reason"].is_string())
            continue;
        files.push_back({{"path", file["path"]}, {"reason", file["reason"]}});
    }
    return util::json{{"count", (*record)["count"]}, {"files", std::move(files)}};
}

void forget_scan_refusals(const fs::path& library_root, std::int64_t directory_id) {
    std::error_code ec;
    fs::remove(record_of(library_root, directory_id), ec);
}

}  // namespace mirrowdale::services
