#include "services/sharing/share_streams.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "services/media/media_probe.hpp"
#include "services/transcode/child_run.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/outside_lane.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::sharing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "mirrowdale_lib::services::sharing";

struct Version {
    std::string key;
    std::uintmax_t bytes = 0;
};

// The version of a file: its path, size and modification time; nothing when it cannot be read.
std::optional<Version> version_of(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Version{fmt::format("{}\n{}\n{}.{}", source.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                   static_cast<std::uintmax_t>(st.st_size)};
}

// Never destroyed: a remux may still run when the process ends, and joining it would hold the
// exit up for as long (its ffmpeg dies with the process). Every stream of the cache may wait in it.
util::OutsideLane& remux_lane() {
    static auto* lane = new util::OutsideLane(kShareRemuxesAtOnce, kMaxShareStreams);
    return *lane;
}

std::uintmax_t bytes_in(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto size = entry.file_size(ec);
        if (!ec) total += size;
    }
    return total;
}

// The process that a folder of the cache belongs to, when its name is a process id.
std::optional<pid_t> owner_of(const std::string& name) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Everything in the cache folder but the folders of other processes that still run (another
// process of this data folder keeps its streams): what earlier runs left behind, this process's
// id among them, since nothing of this run is there yet.
void remove_leftovers(const fs::path& root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const auto owner = owner_of(entry.path().filename().string());
        if (owner && *owner != ::getpid() && (::kill(*owner, 0) == 0 || errno != ESRCH)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

std::string first_video_codec(const fs::path& source) {
    util::RunOptions options;
    options.spawn.argv = {"ffprobe",           "-v",  "error",   "-select_streams",      "v:0", "-show_entries",
                          "stream=codec_name", "-of", "csv=p=0", tool_input_path(source)};
    options.spawn.own_process_group = true;
    options.timeout = std::chrono::seconds(30);
    auto ran = util::run(options);
    if (!ran || ran->status.code != 0) return {};
    std::string codec = ran->out;
    while (!codec.empty() && (codec.back() == '\n' || codec.back() == '\r' || codec.back() == ' ')) codec.pop_back();
    return codec;
}

// The playlist up to its last whole segment entry while ffmpeg still writes it (it rewrites the
// file in place); all of it once it ends with its end tag.
std::optional<std::string> whole_entries(const std::string& text) {
    if (text.find("#EXT-X-ENDLIST") != std::string::npos && text.ends_with('\n')) return text;
    const std::string entry = std::string("\n") + kShareSegmentName + "\n";
    const auto last = text.rfind(entry);
    if (last == std::string::npos || text.find("#EXT-X-MAP:") == std::string::npos) return std::nullopt;
    return text.substr(0, last + entry.size());
}

}  // namespace

std::uintmax_t share_remux_room(std::uintmax_t source_bytes) { return source_bytes + source_bytes / 4 + (256u << 10); }

ShareStream::State ShareStream::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string ShareStream::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::uintmax_t ShareStream::bytes() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Running ? room_ : bytes_;
}

void ShareStream::finish(State state, std::string error) {
    // A failed stream keeps nothing: neither a player nor the cache's bound has use for the part
    // it wrote.
    std::error_code ec;
    if (state == State::Failed) fs::remove_all(folder_, ec);
    const std::uintmax_t bytes = state == State::Ready ? bytes_in(folder_) : 0;
    std::lock_guard lock(mutex_);
    state_ = state;
    error_ = std::move(error);
    bytes_ = bytes;
}

std::optional<std::string> ShareStream::playlist_text() const {
    std::error_code ec;
    if (!fs::exists(playlist(), ec)) return std::nullopt;
    std::ifstream in(playlist(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return whole_entries(text.str());
}

void ShareStream::remux(const fs::path& source, const std::string& ffmpeg) {
    if (given_up_) return finish(State::Failed, "given up");
    const bool hevc = first_video_codec(source) == "hevc";
    std::string failure;
    // The streams as they are; an audio codec that MP4 cannot hold (Vorbis, PCM) becomes AAC.
    for (const char* audio : {"copy", "aac"}) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_, ec);
        if (ec) {
            failure = fmt::format("cannot create {}: {}", folder_.string(), ec.message());
            break;
        }
        std::vector<std::string> argv = {
            ffmpeg, "-nostdin", "-hide_banner", "-v",     "error", "-i",  tool_input_path(source),
            "-map", "0:v:0",    "-map",         "0:a:0?", "-c:v",  "copy"};
        // Apple's players take HEVC in MP4 only under this tag.
        if (hevc) argv.insert(argv.end(), {"-tag:v", "hvc1"});
        argv.insert(argv.end(), {"-c:a", audio, "-f", "hls", "-hls_time", "6", "-hls_playlist_type", "event",
                                 "-hls_segment_type", "fmp4", "-hls_flags", "single_file", "-hls_segment_filename",
                                 segments().string(), playlist().string()});
        bool outgrown = false;
        auto stop = [&] {
            std::error_code size_ec;
            const auto written = fs::file_size(segments(), size_ec);
            outgrown = !size_ec && written > room_;
            return outgrown || given_up_.load();
        };
        auto ran = transcode::run_tool(argv, stop, kShareRemuxLimit);
        if (ran && ran->success()) return finish(State::Ready);
        if (given_up_) return finish(State::Failed, "given up");
        failure = outgrown ? std::string("the remux outgrew the room kept for it")
                  : ran    ? ran->err
                           : std::string("ffmpeg could not start or ran out of time");
    }
    while (!failure.empty() && (failure.back() == '\n' || failure.back() == '\r')) failure.pop_back();
    util::log::warn(kLogTarget, "[Share] Cannot remux {} for streaming: {}", util::escape_log_text(source.string()),
                    util::escape_log_text(failure));
    finish(State::Failed, failure.empty() ? std::string("ffmpeg failed") : failure);
}

ShareStreams::ShareStreams(ShareStreamOptions options)
    : options_(std::move(options)), folder_(options_.root / std::to_string(::getpid())) {
    std::error_code ec;
    fs::create_directories(options_.root, ec);
    remove_leftovers(options_.root);
}

ShareStreams::~ShareStreams() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [version, entry] : entries_) entry.stream->give_up();
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::shared_ptr<ShareStream> ShareStreams::find(const fs::path& source) {
    auto version = version_of(source);
    if (!version) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(version->key);
    if (it == entries_.end()) return nullptr;
    it->second.used = ++uses_;
    return it->second.stream;
}

std::shared_ptr<ShareStream> ShareStreams::acquire(const fs::path& source) {
    auto version = version_of(source);
    if (!version) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(version->key);
    if (it != entries_.end() && it->second.stream->state() != ShareStream::State::Failed) {
        it->second.used = ++uses_;
        return it->second.stream;
    }
    if (it != entries_.end()) entries_.erase(it);
    const auto room = share_remux_room(version->bytes);
    auto place = remux_lane().enter();
    if (!place || !make_room_locked(room)) return nullptr;
    auto stream = std::make_shared<ShareStream>(folder_ / std::to_string(++made_), room);
    entries_[version->key] = Entry{stream, ++uses_};
    remux_lane().post(std::move(*place), [stream, source, ffmpeg = options_.ffmpeg] { stream->remux(source, ffmpeg); });
    return stream;
}

bool ShareStreams::make_room_locked(std::uintmax_t room) {
    std::vector<std::map<std::string, Entry>::iterator> finished;
    std::uintmax_t held = 0;
    // What running remuxes may still write. Counted whole, though some of it is on disk already:
    // the check errs on the side of the free space.
    std::uintmax_t promised = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto bytes = it->second.stream->bytes();
        held += bytes;
        if (it->second.stream->state() == ShareStream::State::Running)
            promised += bytes;
        else
            finished.push_back(it);
    }
    std::ranges::sort(finished, {}, [](const auto& it) { return it->second.used; });
    std::size_t count = entries_.size();
    std::size_t leaving = 0;
    std::uintmax_t freed = 0;
    auto fits = [&] { return count < options_.max_streams && held - freed + room <= options_.max_bytes; };
    for (; !fits() && leaving < finished.size(); ++leaving) {
        freed += finished[leaving]->second.stream->bytes();
        --count;
    }
    if (!fits()) return false;
    std::error_code ec;
    fs::create_directories(options_.root, ec);
    const auto space = fs::space(options_.root, ec);
    if (ec || space.available + freed < promised + room + options_.free_space_margin) return false;
    for (std::size_t i = 0; i < leaving; ++i) {
        fs::remove_all(finished[i]->second.stream->folder(), ec);
        entries_.erase(finished[i]);
    }
    return true;
}

}  // namespace mirrowdale::services::sharing
