/*
 * Turns a path into a checked description of one media file, and that description into JSON. The
 * path is resolved first, and the id, the names and the stored path all come from the resolved
 * form, so two symbolic links to one file give the same id. The probe runs last, so a refused file
 * never starts a child process. The token and URL stay empty strings until attach_token fills
 * them, which has to happen before the record is serialized if the JSON is to carry them.
 */
#include "direct_file/record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/media/media_files.hpp"
#include "util/ascii_text.hpp"
#include "util/json.hpp"
#include "util/siphash.hpp"
#include "util/try.hpp"

namespace mirrowdale::direct_file {

namespace fs = std::filesystem;

namespace {

std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Searches only the front part of the list, so a new video extension must go before the images and
// raise kDirectVideoExtensionCount; otherwise its files are accepted but not probed.
bool is_video_extension(std::string_view ext) {
    auto end = kDirectMediaExtensions.begin() + kDirectVideoExtensionCount;
    return std::find(kDirectMediaExtensions.begin(), end, ext) != end;
}

bool is_known_extension(std::string_view ext) {
    return std::find(kDirectMediaExtensions.begin(), kDirectMediaExtensions.end(), ext) !=
           kDirectMediaExtensions.end();
}

}  // namespace

std::int64_t direct_file_id(std::string_view canonical_path) {
    std::string bytes;
    bytes.reserve(canonical_path.size() + 8);
    for (char c : canonical_path)
        if (c != '/') bytes += c;
    std::uint64_t count = bytes.size();
    // Appends the count as eight bytes, lowest first, whatever the machine's byte order. "/a/bc"
    // is hashed as "abc" followed by 3 and seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((count >> (8 * i)) & 0xff);
    std::uint64_t h = util::siphash13(util::SipKey{0, 0}, bytes);
    // The remainder lies between 0 and 2147483646, so the id lies between -1 and -2147483647 and
    // fits a signed 32-bit integer. A remainder of 41 gives -42.
    return -1 - static_cast<std::int64_t>(h % 2147483647ULL);
}

// "clip.old.MP4" gives "MP4", while "clip" and ".mp4" give none. "clip." gives an empty string,
// which the list of known extensions then refuses.
std::optional<std::string> direct_file_extension(std::string_view file_name) {
    if (file_name == "..") return std::nullopt;
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(file_name.substr(dot + 1));
}

std::expected<DirectFileRecord, std::string> build_direct_file_record(const fs::path& path, const ProbeOptions& probe) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("cannot open media file: {}", ec.message()));
    const std::string canonical_text = canonical.string();

    struct stat st {};
    // Links are already resolved, so this looks at the file itself; a directory, pipe, socket or
    // device is refused.
    if (::stat(canonical_text.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("selected media path is not a regular file"));

    const std::string name = last_component(canonical_text);
    auto raw_ext = direct_file_extension(name);
    // The extension is checked for UTF-8 before the rest of the name because the "unsupported"
    // message below quotes it.
    if (!raw_ext || !services::is_valid_utf8(*raw_ext))
        return std::unexpected(std::string("selected file has no supported media extension"));
    const std::string ext = util::ascii_lower(*raw_ext);
    if (!is_known_extension(ext)) return std::unexpected(fmt::format("unsupported media extension: {}", ext));
    if (!services::is_valid_utf8(name)) return std::unexpected(std::string("selected media filename is not valid UTF-8"));

    DirectFileRecord record;
    record.id = direct_file_id(canonical_text);
    record.filename = name;
    record.original_filename = name;
    record.file_path = canonical_text;
    // A probe that fails leaves the video facts unknown; the file still plays.
    if (is_video_extension(ext)) {
        // The rate can be empty even when the probe succeeds, so the size may be known without it.
        if (auto info = probe_video_stream(canonical, probe)) {
            record.video_fps = info->frame_rate;
            record.video_width = info->width;
            record.video_height = info->height;
        }
    }
    return record;
}

std::expected<nlohmann::ordered_json, std::string> direct_file_value(const DirectFileRecord& r) {
    // The names set by build_direct_file_record are the path's last component, so this check
    // covers them too. A file with a valid name in a folder with an invalid one is built but fails
    // here.
    if (!services::is_valid_utf8(r.file_path))
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    nlohmann::ordered_json out;
    out["id"] = r.id;
    out["filename"] = r.filename;
    out["original_filename"] = r.original_filename;
    out["file_path"] = r.file_path;
    out["url"] = r.url;
    out["direct_file_token"] = r.direct_file_token;
    out["direct_file"] = r.direct_file;
    out["svp"] = r.svp;
    out["muted"] = r.muted;
    // JSON has no infinity or NaN, and from_chars reads "inf" and "nan" as numbers, so such a rate
    // is written as null.
    if (r.video_fps && std::isfinite(*r.video_fps)) out["video_fps"] = *r.video_fps;
    else out["video_fps"] = nullptr;
    out["video_width"] = r.video_width ? nlohmann::ordered_json(*r.video_width) : nlohmann::ordered_json(nullptr);
    out["video_height"] = r.video_height ? nlohmann::ordered_json(*r.video_height) : nlohmann::ordered_json(nullptr);
    return out;
}

std::expected<std::string, std::string> direct_file_json(const DirectFileRecord& record) {
    TRY(value, direct_file_value(record));
    return util::to_compact(value);
}

// Changes only the record; the token has to be registered separately for the path it stands for.
void attach_token(DirectFileRecord& record, const std::string& token) {
    record.direct_file_token = token;
    record.url = fmt::format("/api/direct-files/{}", token);
}

}  // namespace mirrowdale::direct_file
