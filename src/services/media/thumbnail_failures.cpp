/*
 * Records per content that no thumbnail can be made, as a marker file whose presence is the record
 * and whose first line is the reason. Every lookup, write and removal builds its path through the
 * same key check, so hashes with the same first 16 characters share one record. Remembering a
 * failure examines the source again to find the reason, and for a video it must run on the thread
 * that just tried it.
 */
#include "services/media/thumbnail_failures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "services/media/image_decoding.hpp"
#include "services/media/log_target.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/media/thumbnails.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& library_root) { return library_root / "thumbnail_failures"; }

// The marker of a hash, or nothing for a hash that is no plain hexadecimal key.
std::optional<fs::path> marker(const fs::path& library_root, std::string_view file_hash) {
    // A shorter hash is used whole and an empty one refused. Allowing only hexadecimal digits
    // keeps slashes and dots out of the file name, so the marker stays inside its folder.
    auto key = file_hash.substr(0, 16);
    if (key.empty()) return std::nullopt;
    for (char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return folder_of(library_root) / std::string(key);
}

// Why the content gives no thumbnail, or nothing when it decodes after all (the failure was in
// writing the thumbnail, a full disk say, which says nothing about the file).
std::optional<std::string> reason_for(const fs::path& source) {
    // The time-out flag is thread-local and describes this thread's last video attempt. A time-out
    // gives no reason, so it is not remembered.
    if (is_video_file(source))
        return video_thumbnail_ran_out_of_time() ? std::nullopt
                                                 : std::optional<std::string>("no frame could be taken from the video");
    if (auto header = read_image_header(source); !header) return header.error();
    if (auto decoded = decode_image_file(source); !decoded) return decoded.error();
    return std::nullopt;
}

}  // namespace

bool thumbnail_failed(const fs::path& library_root, std::string_view file_hash) {
    auto file = marker(library_root, file_hash);
    struct stat st {};
    return file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool remember_thumbnail_failure(const fs::path& library_root, std::string_view file_hash, const fs::path& source) {
    auto file = marker(library_root, file_hash);
    struct stat st {};
    if (!file || ::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    // Checked before the reason is sought, which may cost a full decode. An error in creating the
    // folder is ignored above because the open below then fails.
    if (thumbnail_failed(library_root, file_hash)) return true;
    const auto found = reason_for(source);
    if (!found) return false;
    const std::string& reason = *found;
    // O_EXCL lets one of several racing callers create the marker. The others get EEXIST and
    // answer true without logging a second time.
    int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST;
    const std::string text = reason + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    util::log::warn(kThumbnailLogTarget,
                    "[Thumbnail] Cannot make a thumbnail of {}: {}; it is shown as unavailable until the file changes",
                    lossy_path_text(source.native()), reason);
    return written;
}

std::optional<std::string> thumbnail_failure_reason(const fs::path& library_root, std::string_view file_hash) {
    auto file = marker(library_root, file_hash);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string reason;
    // Only the first line is kept, without its newline. An empty marker gives an empty string, not
    // nothing.
    std::getline(in, reason);
    return reason;
}

void forget_thumbnail_failure(const fs::path& library_root, std::string_view file_hash) {
    auto file = marker(library_root, file_hash);
    std::error_code ec;
    if (file) fs::remove(*file, ec);
}

std::vector<std::string> failed_thumbnail_keys(const fs::path& library_root) {
    std::vector<std::string> keys;
    std::error_code ec;
    // A missing folder sets `ec`, so the result is empty; an error on the way ends the walk with
    // the keys found so far.
    for (fs::directory_iterator it(folder_of(library_root), ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Leaves out stray files whose names are not hexadecimal, such as "notes".
        if (marker(library_root, name)) keys.push_back(std::move(name));
    }
    return keys;
}

}  // namespace mirrowdale::services
