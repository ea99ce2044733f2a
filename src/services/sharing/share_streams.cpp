#include "services/sharing/share_streams.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "services/media/media_probe.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::sharing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "mirrowdale_lib::services::sharing";

// The version of a file: its path, size and modification time; nothing when it cannot be read.
std::optional<std::string> version_of(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fmt::format("{}\n{}\n{}.{}", source.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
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

ShareStream::State ShareStream::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string ShareStream::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void ShareStream::finish(State state, std::string error) {
    std::lock_guard lock(mutex_);
    state_ = state;
    error_ = std::move(error);
}

std::optional<std::string> ShareStream::playlist_text() const {
    std::error_code ec;
    if (!fs::exists(playlist(), ec)) return std::nullopt;
    std::ifstream in(playlist(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return whole_entries(text.str());
}

void ShareStream::remux(const fs::path& source) {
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
        util::RunOptions options;
        options.spawn.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v",     "error", "-i",  tool_input_path(source),
                              "-map",   "0:v:0",    "-map",         "0:a:0?", "-c:v",  "copy"};
        // Apple's players take HEVC in MP4 only under this tag.
        if (hevc) options.spawn.argv.insert(options.spawn.argv.end(), {"-tag:v", "hvc1"});
        options.spawn.argv.insert(
            options.spawn.argv.end(),
            {"-c:a", audio, "-f", "hls", "-hls_time", "6", "-hls_playlist_type", "event", "-hls_segment_type", "fmp4",
             "-hls_flags", "single_file", "-hls_segment_filename", segments().string(), playlist().string()});
        options.spawn.own_process_group = true;
        options.timeout = kShareRemuxLimit;
        auto ran = util::run(options);
        if (ran && ran->status.code == 0) {
            finish(State::Ready);
            return;
        }
        failure = ran ? ran->err : ran.error();
    }
    while (!failure.empty() && (failure.back() == '\n' || failure.back() == '\r')) failure.pop_back();
    util::log::warn(kLogTarget, "[Share] Cannot remux {} for streaming: {}", util::escape_log_text(source.string()),
                    util::escape_log_text(failure));
    finish(State::Failed, failure.empty() ? std::string("ffmpeg failed") : failure);
}

ShareStreams::ShareStreams(fs::path root) : root_(std::move(root)) {}

ShareStreams::~ShareStreams() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::shared_ptr<ShareStream> ShareStreams::find(const fs::path& source) {
    auto version = version_of(source);
    if (!version) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*version);
    if (it == entries_.end()) return nullptr;
    it->second.used = ++uses_;
    return it->second.stream;
}

std::shared_ptr<ShareStream> ShareStreams::acquire(const fs::path& source) {
    auto version = version_of(source);
    if (!version) return nullptr;
    std::shared_ptr<ShareStream> stream;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(*version);
        if (it != entries_.end() && it->second.stream->state() != ShareStream::State::Failed) {
            it->second.used = ++uses_;
            return it->second.stream;
        }
        if (it != entries_.end()) entries_.erase(it);
        stream = std::make_shared<ShareStream>(root_ / std::to_string(++made_));
        entries_[*version] = Entry{stream, ++uses_};
        evict_locked();
    }
    boost::asio::post(util::blocking_pool(), [stream, source] { stream->remux(source); });
    return stream;
}

void ShareStreams::evict_locked() {
    while (entries_.size() > kMaxShareStreams) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.stream->state() != ShareStream::State::Running &&
                (oldest == entries_.end() || it->second.used < oldest->second.used))
                oldest = it;
        if (oldest == entries_.end()) return;
        std::error_code ec;
        fs::remove_all(oldest->second.stream->folder(), ec);
        entries_.erase(oldest);
    }
}

ShareStreams& share_streams() {
    static ShareStreams streams(fs::temp_directory_path() / fmt::format("mirrowdale-share-streams-{}", ::getpid()));
    return streams;
}

}  // namespace mirrowdale::services::sharing
