#include "services/media/video_preview.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "services/media/thumbnails.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = ".complete";
constexpr std::string_view kMarkerText = "complete\n";
constexpr std::size_t kMaxGenerations = 2;

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

fs::path frame_path(const fs::path& folder, int index) { return folder / fmt::format("frame_{}.webp", index); }

// The folders whose generation is running, never more than two.
class Admissions {
public:
    bool admit(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        if (running_.size() >= kMaxGenerations || running_.contains(folder)) return false;
        running_.insert(folder);
        return true;
    }
    void release(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        running_.erase(folder);
    }

private:
    std::mutex mutex_;
    std::set<fs::path> running_;
};

Admissions& previews_in_progress() {
    static Admissions admissions;
    return admissions;
}

class Admission {
public:
    explicit Admission(fs::path folder) : folder_(std::move(folder)), admitted_(previews_in_progress().admit(folder_)) {}
    ~Admission() {
        if (admitted_) previews_in_progress().release(folder_);
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    bool admitted() const { return admitted_; }

private:
    fs::path folder_;
    bool admitted_;
};

// A sibling of the preview folder that no other job uses: the key, the process id and the time.
fs::path temporary_folder(const fs::path& folder) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    long long stamp = ns.count() < 0 ? 0 : static_cast<long long>(ns.count());
    return folder.parent_path() / fmt::format(".{}-{}-{}", folder.filename().string(), ::getpid(), stamp);
}

// How the frames are read: key frames only (quick, and right for most clips), or every frame up to
// each seek time, for a clip whose key frames lie too far apart (one at its start and none after).
enum class FrameRead { KeyFramesOnly, EveryFrame };

std::vector<std::string> preview_arguments(std::span<const std::string> hardware, const fs::path& video,
                                           const std::array<double, kPreviewFrameCount>& times, const fs::path& out,
                                           FrameRead read) {
    std::vector<std::string> args = {"-y"};
    if (read == FrameRead::KeyFramesOnly) args.insert(args.end(), {"-skip_frame", "nokey"});
    args.insert(args.end(), hardware.begin(), hardware.end());
    std::string input = tool_input_path(video);
    for (double t : times) args.insert(args.end(), {"-ss", seek_text(t), "-i", input});
    for (int j = 0; j < kPreviewFrameCount; ++j) {
        args.insert(args.end(), {"-map", fmt::format("{}:v", j), "-frames:v", "1", "-vf",
                                 fmt::format("scale={}:-1", kPreviewFrameWidth), "-c:v", "libwebp", "-quality", "80",
                                 "-f", "webp", tool_input_path(frame_path(out, j))});
    }
    return args;
}

bool write_marker(const fs::path& folder) {
    std::ofstream out(folder / kMarkerName, std::ios::binary | std::ios::trunc);
    out.write(kMarkerText.data(), static_cast<std::streamsize>(kMarkerText.size()));
    out.close();
    return out.good();
}

// Puts the finished folder in place of the published one. With a set already there the two are
// swapped in one step, so readers never meet a moment without a set; the old one is removed after.
bool publish_folder(const fs::path& staged, const fs::path& folder) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
        remove_tree(staged);
        return true;
    }
    remove_tree(folder);
    return ::rename(staged.c_str(), folder.c_str()) == 0;
}

// Failed: ffmpeg ran on the file and could not give the eight frames, which another try of the
// same content will not change.
enum class Outcome { Published, Failed, NotTried };

bool attempt(const fs::path& video, std::string_view hash, const fs::path& root, const fs::path& folder,
             MediaTools& tools, Outcome& outcome) {
    outcome = Outcome::NotTried;
    if (cached_preview_frames(root, hash)) return true;
    fs::path staged = temporary_folder(folder);
    remove_tree(staged);
    auto fail = [&] {
        remove_tree(staged);
        return false;
    };
    if (!tools.ffmpeg_available()) return fail();
    std::error_code ec;
    fs::create_directories(staged, ec);
    auto probe = tools.probe_media_info(video);
    if (!probe || !(probe->duration > 0.1)) {
        outcome = Outcome::Failed;
        return fail();
    }
    auto times = preview_frame_times(probe->duration);
    auto run = [&](FrameRead read) {
        bool ran = tools.run_ffmpeg(
            [&](std::span<const std::string> hardware) {
                return preview_arguments(hardware, video, times, staged, read);
            },
            tools.settings().preview_limit);
        int frames = 0;
        // A frame past the clip's last key frame comes out as a stub that is no picture.
        for (int j = 0; j < kPreviewFrameCount; ++j) frames += ran && holds_webp_picture(frame_path(staged, j));
        return frames == kPreviewFrameCount;
    };
    if (!run(FrameRead::KeyFramesOnly) && !run(FrameRead::EveryFrame)) {
        outcome = Outcome::Failed;
        return fail();
    }
    // The file may have changed while ffmpeg read it; frames of other content are not kept.
    if (!file_matches_hash(video, hash)) return fail();
    if (!write_marker(staged)) return fail();
    if (!publish_folder(staged, folder)) return fail();
    outcome = Outcome::Published;
    return cached_preview_frames(root, hash).has_value();
}

// root/previews/<key>.failed beside the folder the set would have had.
fs::path failure_marker(const fs::path& folder) {
    return folder.parent_path() / (folder.filename().string() + ".failed");
}

}  // namespace

std::optional<fs::path> preview_folder(const fs::path& root, std::string_view file_hash) {
    std::string_view key = file_hash.substr(0, 16);
    // Keys are hexadecimal digits; anything else could name a folder outside `previews`.
    if (key.empty()) return std::nullopt;
    for (char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return root / "previews" / std::string(key);
}

std::optional<std::vector<fs::path>> cached_preview_frames(const fs::path& root, std::string_view file_hash) {
    auto folder = preview_folder(root, file_hash);
    if (!folder || !is_regular(*folder / kMarkerName)) return std::nullopt;
    std::vector<fs::path> frames;
    for (int i = 0; i < kPreviewFrameCount; ++i) {
        frames.push_back(frame_path(*folder, i));
        if (!is_regular(frames.back())) return std::nullopt;
    }
    return frames;
}

std::array<double, kPreviewFrameCount> preview_frame_times(double duration) {
    double start = duration * 0.05;
    double step = (duration * 0.95 - start) * 0.125;
    std::array<double, kPreviewFrameCount> times{};
    for (int i = 0; i < kPreviewFrameCount; ++i) times[i] = i * step + start;
    return times;
}

bool file_matches_hash(const fs::path& path, std::string_view expected) {
    auto fast = fast_file_hash(path);
    if (fast && *fast == expected) return true;
    auto full = full_file_hash(path);
    return full && *full == expected;
}

void generate_video_preview_frames(std::span<const std::string> candidates, std::string_view file_hash,
                                   const fs::path& root, MediaTools& tools) {
    auto folder = preview_folder(root, file_hash);
    if (!folder) return;
    Admission admission(*folder);
    if (!admission.admitted()) return;
    bool failed = false;
    for (const auto& candidate : candidates) {
        fs::path video(candidate);
        if (!is_regular(video) || !file_matches_hash(video, file_hash)) continue;
        Outcome outcome = Outcome::NotTried;
        if (attempt(video, file_hash, root, *folder, tools, outcome)) return;
        failed = failed || outcome == Outcome::Failed;
    }
    // Remembered, so the route answers a final failure instead of starting the same work again.
    if (failed) {
        std::ofstream(failure_marker(*folder), std::ios::binary | std::ios::trunc) << "failed\n";
    }
}

bool preview_frames_failed(const fs::path& root, std::string_view file_hash) {
    auto folder = preview_folder(root, file_hash);
    return folder && is_regular(failure_marker(*folder));
}

void remove_video_previews(const fs::path& root, std::string_view file_hash) {
    auto folder = preview_folder(root, file_hash);
    if (!folder) return;
    remove_tree(*folder);
    std::error_code ec;
    fs::remove(failure_marker(*folder), ec);
}

}  // namespace mirrowdale::services
