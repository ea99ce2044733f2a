#include "services/transcode/manager.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::services::transcode {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kShutdown = "Application shutdown is in progress";
constexpr std::string_view kSuperseded = "Transcode start was superseded";
// The first segment is awaited for at most 20 seconds; the folder is looked at whenever ffmpeg
// creates, finishes or renames a file in it, and every 100 ms besides (for ffmpeg's exit, and
// where the folder cannot be watched).
constexpr auto kReadyTimeout = 20s;
constexpr auto kReadyPoll = 100ms;
constexpr std::size_t kKnownSources = 16;
constexpr std::uintmax_t kMinFirstSegment = 1000;
constexpr auto kReapPoll = 250ms;

// A private folder for the stream: "transcode_" and the id's first 8 characters, made 0700 by
// mkdtemp so that no other account can read or plant files in it.
std::expected<fs::path, std::string> make_stream_folder(const fs::path& root, std::string_view stream_id) {
    std::string pattern = (root / fmt::format("transcode_{}_XXXXXX", stream_id.substr(0, 8))).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return std::unexpected(std::string(std::strerror(errno)));
    fs::path dir(buffer.data());
    if (::mkdir((dir / "hls").c_str(), 0700) != 0) {
        std::string why = std::strerror(errno);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return std::unexpected(why);
    }
    return dir;
}

bool first_segment_ready(const fs::path& output_dir, bool remux) {
    std::error_code ec;
    if (!fs::exists(output_dir / "playlist.m3u8", ec)) return false;
    const auto size = fs::file_size(output_dir / (remux ? "segment_0.m4s" : "segment_0.ts"), ec);
    return !ec && size > kMinFirstSegment;
}

// Wakes the wait for the first segment as soon as something happens in the stream folder, rather
// than at the next tick: the playlist appears (by rename) once the first segment is complete.
class FolderWatch {
public:
    FolderWatch(const asio::any_io_executor& executor, const fs::path& dir) : descriptor_(executor) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            ::close(fd);
            return;
        }
        boost::system::error_code ignored;
        descriptor_.assign(fd, ignored);
        if (ignored) ::close(fd);
    }

    // Until a file of the folder is created, finished or renamed, or `limit` has passed.
    asio::awaitable<void> wait(Clock::duration limit) {
        asio::steady_timer timer(descriptor_.get_executor(), limit);
        if (!descriptor_.is_open()) {
            co_await timer.async_wait(kTuple);
            co_return;
        }
        co_await (timer.async_wait(kTuple) || descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kTuple));
        char events[4096];
        while (::read(descriptor_.native_handle(), events, sizeof events) > 0) {}
    }

private:
    asio::posix::stream_descriptor descriptor_;
};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

// Blocking.  Called on a thread of the blocking pool, whose threads live as long as the program,
// so that the child's parent-death signal fires only when the program ends.
std::expected<util::Child, std::string> spawn_ffmpeg_now(const std::vector<std::string>& args) {
    util::SpawnOptions spawn;
    spawn.argv = args;
    return util::spawn(spawn);
}

asio::awaitable<std::expected<util::Child, std::string>> spawn_ffmpeg(std::vector<std::string> args) {
    auto work = [args = std::move(args)] { return spawn_ffmpeg_now(args); };
    CO_TRY(joined_child, co_await util::blocking(std::move(work)));
    co_return std::move(joined_child);
}

// Removes what an ffmpeg that has been stopped wrote, so that the next one starts afresh (its
// playlist would otherwise be appended to).
void empty_folder(const fs::path& dir) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove_all(entry.path(), ignored);
}

}  // namespace

void TranscodeSession::kill() {
    if (process) {
        process->kill_group();
        process.reset();
    }
    if (!temp_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
        temp_dir.clear();
    }
}

// Counts a start in progress for the life of the start, so that shutdown can wait for it.
struct TranscodeManager::StartHold {
    TranscodeManager& manager;
    explicit StartHold(TranscodeManager& m) : manager(m) {
        std::lock_guard lock(manager.gate_mutex_);
        ++manager.starts_in_progress_;
    }
    ~StartHold() {
        std::lock_guard lock(manager.gate_mutex_);
        --manager.starts_in_progress_;
        manager.gate_cv_.notify_all();
    }
};

TranscodeManager::TranscodeManager(ManagerOptions options) : options_(std::move(options)) {
    if (options_.temp_root.empty()) options_.temp_root = fs::temp_directory_path();
}

void TranscodeManager::ensure_reaper() {
    if (reaper_.joinable()) return;
    try {
        reaper_ = std::jthread([this](std::stop_token stop) { reap_finished(std::move(stop)); });
    } catch (const std::system_error& e) {
        // The stream still plays; its ended ffmpeg is waited for when it is stopped. The next
        // stream tries again.
        util::log::warn(kLogTarget, "[Transcode] cannot start the thread that waits for ended ffmpeg: {}", e.what());
    }
}

TranscodeManager::~TranscodeManager() {
    reaper_.request_stop();
    if (reaper_.joinable()) reaper_.join();
}

// A registered stream keeps its handle of ffmpeg until it is stopped, which may be long after
// ffmpeg has written the last segment; without a wait the ended process would stay a zombie all
// that time.  `try_wait` keeps the exit status in the handle, so a later stop kills nothing.
void TranscodeManager::reap_finished(std::stop_token stop) {
    std::unique_lock lock(sessions_mutex_);
    while (!stop.stop_requested()) {
        const bool running = std::ranges::any_of(
            sessions_, [](const auto& entry) { return entry.second->process && !entry.second->exited; });
        if (!running) {
            sessions_cv_.wait(lock, stop, [this] {
                return std::ranges::any_of(
                    sessions_, [](const auto& entry) { return entry.second->process && !entry.second->exited; });
            });
            continue;
        }
        for (auto& [id, session] : sessions_) {
            if (!session->process || session->exited) continue;
            if (auto status = session->process->try_wait()) {
                session->exited = true;
                util::log::info(kLogTarget, "[Transcode {}] FFmpeg ended with status {}", id,
                                status->code.value_or(-1));
            }
        }
        sessions_cv_.wait_for(lock, stop, kReapPoll, [] { return false; });
    }
}

std::optional<TranscodeManager::SourceIdentity> TranscodeManager::identity_of(const fs::path& input) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return SourceIdentity{input.string(),
                          static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::int64_t>(info.st_size),
                          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::optional<SourceFacts> TranscodeManager::known_facts(const SourceIdentity& identity, bool scan) const {
    std::lock_guard lock(known_mutex_);
    for (const auto& [known, facts] : known_)
        if (known == identity && (facts.scanned || !scan || !facts.probe.has_audio)) return facts;
    return std::nullopt;
}

void TranscodeManager::remember_facts(const SourceIdentity& identity, const SourceFacts& facts) {
    std::lock_guard lock(known_mutex_);
    std::erase_if(known_, [&](const auto& entry) { return entry.first == identity; });
    known_.emplace_front(identity, facts);
    if (known_.size() > kKnownSources) known_.pop_back();
}

bool TranscodeManager::current(std::uint64_t generation) const {
    return !shutting_down_.load() && generation_.load() == generation;
}

void TranscodeManager::clear_sessions_locked() {
    std::map<std::string, std::unique_ptr<TranscodeSession>, std::less<>> gone;
    {
        std::lock_guard lock(sessions_mutex_);
        gone.swap(sessions_);
    }
    // Destroying them kills each ffmpeg and removes its folder.
}

std::unique_ptr<TranscodeSession> TranscodeManager::insert_session(std::uint64_t generation,
                                                                   std::unique_ptr<TranscodeSession> session) {
    std::lock_guard start(start_lock_);
    if (!current(generation)) return session;
    ensure_reaper();
    std::unique_ptr<TranscodeSession> replaced;
    {
        std::lock_guard lock(sessions_mutex_);
        auto& slot = sessions_[session->stream_id];
        replaced = std::move(slot);
        slot = std::move(session);
    }
    sessions_cv_.notify_all();
    return nullptr;
}

asio::awaitable<std::expected<TranscodeStart, std::string>> TranscodeManager::start_hls_transcode(
    fs::path input, double start_position, TranscodeOptions options, bool force_cfr) {
    using Failure = std::unexpected<std::string>;
    if (options.bitrate && !is_valid_bitrate(*options.bitrate))
        co_return Failure(fmt::format("Invalid video bitrate: {}", *options.bitrate));
    if (!input.is_absolute()) co_return Failure("The video path must be absolute");

    StartHold hold(*this);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(start_lock_);
        if (shutting_down_.load()) co_return Failure(std::string(kShutdown));
        generation = ++generation_;
        clear_sessions_locked();
    }
    const std::string stream_id = util::new_uuid_v4();
    // The probe and the scan end at once when the start is overtaken, as at shutdown: their answer
    // could no longer be used.
    auto abandoned = [this, generation] { return !current(generation); };
    // What the encoder can use; asked on a thread that may wait, since the trial that answers it
    // may still be running (it is started in the background at start-up).
    const std::optional<HwCaps> fixed_caps = options_.caps;
    auto caps_now = [fixed_caps] { return fixed_caps ? *fixed_caps : ensure_hw_caps_probed(); };

    // The stream folder and the session that owns it (and deletes it on every failure).
    auto new_session = [root = options_.temp_root, stream_id, start_position](
                           const VideoProbe& probe) -> std::expected<std::unique_ptr<TranscodeSession>, std::string> {
        auto folder = make_stream_folder(root, stream_id);
        if (!folder) return std::unexpected(fmt::format("Failed to create temp dir: {}", folder.error()));
        auto session = std::make_unique<TranscodeSession>();
        session->stream_id = stream_id;
        session->temp_dir = *folder;
        session->output_dir = *folder / "hls";
        session->duration = probe.duration;
        session->start_position = start_position;
        session->width = probe.width;
        session->height = probe.height;
        return session;
    };
    auto args_for = [input, options, start_position, force_cfr, ffmpeg = options_.tools.ffmpeg, stream_id](
                        const TranscodeSession& session, const VideoProbe& probe, std::optional<double> gain,
                        const HwCaps& caps) {
        auto args = build_ffmpeg_args(input, session.output_dir, options, start_position, gain, force_cfr, probe, caps);
        args.front() = ffmpeg;
        util::log::info(kLogTarget, "[Transcode {}] Starting FFmpeg: {}", stream_id, joined(args));
        return args;
    };

    // ffmpeg begun as soon as the probe answers, on the probe's thread.  While the loudness scan
    // still runs it has the arguments of a scan that finds no audible attenuation; it is kept when
    // the scan agrees and replaced when it does not.
    struct EarlyStart {
        std::unique_ptr<TranscodeSession> session;
        std::optional<double> gain;  // the attenuation its arguments carry
        HwCaps caps;                 // the encoder path its arguments take
        Clock::time_point launched;
    };
    auto early = std::make_shared<EarlyStart>();

    // A start on a file that has not changed since an earlier start (a seek in the player starts
    // again at once) reuses what the earlier probe and scan learned.
    const bool scan = !options.remux;
    const auto identity = identity_of(input);
    std::optional<SourceFacts> facts = identity ? known_facts(*identity, scan) : std::nullopt;
    if (facts) {
        util::log::info(kLogTarget, "[Transcode] Detected: {}x{}, {:.1f}s, {:.2f}fps, audio={} (unchanged file)",
                        facts->probe.width, facts->probe.height, facts->probe.duration, facts->probe.fps,
                        facts->probe.has_audio);
    } else {
        // Runs on the probe's thread, one of the blocking pool's.
        auto start_early = [this, early, generation, new_session, args_for, caps_now, scan](
                               const VideoProbe& probe, std::optional<double> gain) {
            if (!current(generation)) return;
            auto session = new_session(probe);
            if (!session) return;  // the start proper meets the same failure and reports it
            if (!probe.has_audio || !scan) gain.reset();
            const HwCaps caps = caps_now();
            auto child = spawn_ffmpeg_now(args_for(**session, probe, gain, caps));
            if (!child) return;
            (*session)->process = std::move(*child);
            early->session = std::move(*session);
            early->gain = gain;
            early->caps = caps;
            early->launched = Clock::now();
        };
        auto probe_work = [input, scan, abandoned, tools = options_.tools, start_early] {
            return probe_source(input, scan, abandoned, tools, start_early);
        };
        auto probed = co_await util::blocking(std::move(probe_work));
        if (shutting_down_.load()) co_return Failure(std::string(kShutdown));
        if (!probed) co_return Failure(probed.error());
        facts = std::move(*probed);
        // Only what describes the file is kept: not a probe that met a passing failure.
        if (identity && facts->complete && identity_of(input) == identity) remember_facts(*identity, *facts);
    }
    const VideoProbe probe = facts->probe;
    const std::optional<double> gain = probe.has_audio && scan ? facts->gain : std::nullopt;
    std::unique_ptr<TranscodeSession> session = std::move(early->session);
    if (!current(generation)) co_return Failure(std::string(kSuperseded));

    HwCaps caps = early->caps;
    if (!session) {
        if (fixed_caps) {
            caps = *fixed_caps;
        } else if (auto known = hw_caps_if_probed()) {
            caps = *known;
        } else {
            auto asked = co_await util::blocking(caps_now);
            if (!asked) co_return Failure(asked.error());
            caps = *asked;
        }
    }
    auto waiting_since = early->launched;
    auto launch = [&]() -> asio::awaitable<std::expected<void, std::string>> {
        if (!session) {
            CO_TRY(made, new_session(probe));
            session = std::move(made);
        }
        auto child = co_await spawn_ffmpeg(args_for(*session, probe, gain, caps));
        if (!child) co_return std::unexpected(fmt::format("Failed to spawn FFmpeg: {}", child.error()));
        session->process = std::move(*child);
        waiting_since = Clock::now();
        co_return std::expected<void, std::string>{};
    };
    if (session && session->process && audible_gain(gain) != audible_gain(early->gain)) {
        // The scan found a peak loud enough to attenuate once ffmpeg was going: it starts again.
        util::log::info(kLogTarget, "[Transcode {}] Restarting FFmpeg with the audio attenuation", stream_id);
        session->process.reset();
        empty_folder(session->output_dir);
    }
    if (!session || !session->process) {
        if (auto launched = co_await launch(); !launched) co_return Failure(launched.error());
    }
    if (!current(generation)) co_return Failure(std::string(kSuperseded));

    auto executor = co_await asio::this_coro::executor;
    FolderWatch watch(executor, session->output_dir);
    bool fell_back = false;
    while (true) {
        if (!current(generation)) co_return Failure(std::string(kSuperseded));
        if (first_segment_ready(session->output_dir, options.remux)) {
            session->ready = true;
            util::log::info(kLogTarget, "[Transcode {}] Ready after {:.1f}s", stream_id,
                            std::chrono::duration<double>(Clock::now() - waiting_since).count());
            break;
        }
        if (auto status = session->process->try_wait(); status && !status->success()) {
            session->process.reset();
            const bool used_gpu = !options.remux && (caps.nvenc || caps.full_gpu());
            if (!used_gpu || fell_back) co_return Failure("FFmpeg exited early");
            // The GPU was offered but could not do this file: the CPU path, once.
            util::log::warn(kLogTarget, "[Transcode {}] FFmpeg exited early on the GPU path", stream_id);
            util::log::info(kLogTarget, "[Transcode {}] Falling back to CPU encoding", stream_id);
            fell_back = true;
            caps = HwCaps{};
            empty_folder(session->output_dir);
            if (auto launched = co_await launch(); !launched) co_return Failure(launched.error());
            continue;
        }
        const auto waited = Clock::now() - waiting_since;
        if (waited >= kReadyTimeout) co_return Failure("Timeout waiting for HLS playlist");
        co_await watch.wait(std::min<Clock::duration>(kReadyPoll, kReadyTimeout - waited));
    }

    TranscodeStart started{stream_id,         fmt::format("/api/settings/transcode/stream/{}/playlist.m3u8", stream_id),
                           session->duration, session->start_position,
                           session->width,    session->height};
    if (insert_session(generation, std::move(session))) co_return Failure(std::string(kSuperseded));
    co_return started;
}

void TranscodeManager::stop_transcode_stream(std::string_view stream_id) {
    std::unique_ptr<TranscodeSession> gone;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(stream_id);
        if (found == sessions_.end()) return;
        gone = std::move(found->second);
        sessions_.erase(found);
    }
}

void TranscodeManager::stop_all_streams() {
    std::lock_guard lock(start_lock_);
    ++generation_;
    clear_sessions_locked();
}

void TranscodeManager::shutdown() {
    shutting_down_.store(true);
    {
        std::unique_lock lock(gate_mutex_);
        gate_cv_.wait(lock, [this] { return starts_in_progress_ == 0; });
    }
    stop_all_streams();
}

std::optional<fs::path> TranscodeManager::output_dir(std::string_view stream_id) const {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(stream_id);
    if (found == sessions_.end()) return std::nullopt;
    return found->second->output_dir;
}

std::size_t TranscodeManager::session_count() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
}

}  // namespace mirrowdale::services::transcode
