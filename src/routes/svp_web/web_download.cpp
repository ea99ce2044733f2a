/*
 * Runs yt-dlp as a child process, follows its output line by line into the shared download map,
 * and ends with a checked file or a recorded reason for failure. Each line read from the pipe goes
 * through `apply_output_line`, which updates the progress and file name of the record. The name
 * gathered this way is only a candidate: before a file is answered, it is checked on disk against
 * the download's own folder. The limits are shared by all runs, guarded by a mutex and copied once
 * at the start of a run.
 */
#include "routes/svp_web/web_download.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "routes/prelude.hpp"
#include "routes/svp_web/log_target.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "util/log.hpp"
#include "util/subprocess.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::svp_web {

namespace {

// A line longer than this is cut: yt-dlp's lines are short, and a run must not grow memory.
constexpr std::size_t kLineLimit = 64 * 1024;
// Also the longest the read loop sleeps, so the limits are looked at even while yt-dlp prints
// nothing.
constexpr std::chrono::seconds kSizeCheckEvery{1};
// What yt-dlp leaves behind while it is still writing a file.
constexpr std::array<std::string_view, 4> kUnfinishedSuffixes{".part", ".ytdl", ".temp", ".tmp"};

std::mutex& limits_mutex() {
    static std::mutex mutex;
    return mutex;
}

// To be touched only with `limits_mutex` held; the reference itself gives no protection.
DownloadLimits& limits_slot() {
    static DownloadLimits limits;
    return limits;
}

std::string_view trimmed(std::string_view text) { return util::trim_unicode_white_space(text); }

// The whole word must be a number once its percent signs are gone: "12.5%" gives 12.5, "12.5x%"
// gives nothing. "nan" and "inf" do parse, so the caller has to deal with them.
std::optional<double> percent_value(std::string_view word) {
    while (word.ends_with('%')) word.remove_suffix(1);
    // `std::from_chars` does not accept a leading plus sign.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Takes the first word that ends in "%" and parses, then stops: "[download]  42.3% of 10.00MiB"
// sets 42.3. A word such as "N/A%" is passed over, and a line without a usable word leaves the
// progress as it was.
void apply_progress(WebDownload& download, std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        auto start = line.find_first_not_of(" \t\r\n\f\v", at);
        if (start == std::string_view::npos) return;
        auto end = line.find_first_of(" \t\r\n\f\v", start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view word = line.substr(start, end - start);
        at = end;
        if (!word.ends_with('%')) continue;
        if (auto value = percent_value(word)) {
            // Infinities and values out of range are brought into 0 to 100; a NaN is kept, and
            // `download_status_json` reports it as null.
            download.progress = std::isnan(*value) ? *value : std::clamp(*value, 0.0, 100.0);
            return;
        }
    }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A finished file of this download: a regular file (not a link) right inside its folder, not
// empty, and not one yt-dlp is still writing.
bool complete_file(const fs::path& folder, const fs::path& file) {
    // The comparison is on the text of the paths, with "." and ".." resolved first, so a name that
    // climbs out of the folder or lies in a subfolder is refused.
    if (file.lexically_normal().parent_path() != folder.lexically_normal()) return false;
    const std::string name = file.filename().string();
    for (auto suffix : kUnfinishedSuffixes)
        if (name.ends_with(suffix)) return false;
    // Fragment names carry a number after this mark, as in "clip.mp4.part-Frag12", so the suffix
    // test above does not catch them.
    if (contains(name, ".part-Frag")) return false;
    std::error_code ec;
    // `symlink_status` looks at the entry itself; `status` would follow a link and report its
    // target as a regular file.
    auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    auto size = fs::file_size(file, ec);
    return !ec && size > 0;
}

// The newest complete file of the folder; the first listed wins a tie.
std::optional<fs::path> newest_complete_file(const fs::path& folder) {
    std::optional<fs::path> kept;
    fs::file_time_type kept_time{};
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!complete_file(folder, it->path())) continue;
        // Kept apart from `ec`, which steers the loop: a file whose time cannot be read is skipped
        // without ending the search.
        std::error_code time_ec;
        auto time = fs::last_write_time(it->path(), time_ec);
        if (time_ec) continue;
        if (!kept || time > kept_time) kept = it->path(), kept_time = time;
    }
    return kept;
}

// Counts only what lies directly in the folder, unfinished files included; subfolders are not
// entered. A folder that cannot be opened counts as 0.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
    }
    return total;
}

// Whole MiB, rounded down: the default limit of 16 << 30 bytes reads "16384 MiB", and a limit
// below 1 MiB reads "0 MiB".
std::string size_limit_text(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

}  // namespace

json download_status_json(const std::string& id, const WebDownload& download, bool full_path) {
    // Indexed by the numeric value of the status, so the order must match `WebDownloadStatus`, and
    // a new status needs a word here.
    static constexpr std::array<std::string_view, 3> kWords{"downloading", "ready", "failed"};
    json answer = json::object();
    answer["download_id"] = id;
    answer["error"] = download.error ? json(*download.error) : json(nullptr);
    if (!download.filename)
        answer["filename"] = nullptr;
    else if (full_path)
        answer["filename"] = *download.filename;
    else
        answer["filename"] = util::lossy_utf8(fs::path(*download.filename).filename().string());
    answer["progress"] = std::isfinite(download.progress) ? json(download.progress) : json(nullptr);
    answer["status"] = kWords[static_cast<std::size_t>(download.status)];
    return answer;
}

// "720p" gives "bestvideo[height<=720]+bestaudio/best[height<=720]/best". yt-dlp tries the
// alternatives from left to right, so the last "/best" still fetches a video that has no format
// that small: the height is a wish, not a bound. Names match exactly, so "4K" or "720" takes the
// best quality.
std::string format_selector(std::string_view quality) {
    static constexpr std::array<std::pair<std::string_view, int>, 7> kHeights{
        {{"4k", 2160}, {"2160p", 2160}, {"1440p", 1440}, {"1080p", 1080}, {"720p", 720}, {"480p", 480}, {"360p", 360}}};
    for (const auto& [name, height] : kHeights)
        if (quality == name) return fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]/best", height);
    return "bestvideo+bestaudio/best";
}

std::optional<std::string> extract_output_filename(std::string_view line) {
    auto first = line.find('"');
    auto last = line.rfind('"');
    // Needs two different quotes: with a single one, `first` equals `last` and the line is tried
    // for "Destination:" instead. `[Merger] Merging formats into "a.mp4"` gives a.mp4.
    if (first != std::string_view::npos && last > first) return std::string(line.substr(first + 1, last - first - 1));
    auto marker = line.find("Destination:");
    if (marker == std::string_view::npos) return std::nullopt;
    auto rest = trimmed(line.substr(marker + std::string_view("Destination:").size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

void apply_output_line(WebDownload& download, std::string_view line) {
    if (contains(line, "[download]") && contains(line, "%")) apply_progress(download, line);
    // When video and audio come separately, each part announces its own destination and the merger
    // names the joined file afterwards. The later name replaces the earlier one, so the record
    // ends up with the merged file.
    if (contains(line, "[Merger] Merging formats into") ||
        (contains(line, "[download] Destination:") && !contains(line, "has already"))) {
        if (auto name = extract_output_filename(line)) download.filename = std::move(*name);
    }
    if (contains(line, "has already been downloaded")) {
        if (auto name = extract_output_filename(line)) {
            download.filename = std::move(*name);
            download.progress = 100.0;
        }
    }
}

// Answers a copy, so a later `set_download_limits` does not change a run that already holds its
// limits.
DownloadLimits download_limits() {
    std::lock_guard lock(limits_mutex());
    return limits_slot();
}

void set_download_limits(DownloadLimits limits) {
    std::lock_guard lock(limits_mutex());
    limits_slot() = limits;
}

std::optional<fs::path> download_into(WebDownloadMap& map, const std::string& id, const std::string& url,
                                      const std::string& quality, const fs::path& folder) {
    // Logs before the update because the reason is moved into the record there. It answers the
    // empty result itself, so each failing path can simply return it.
    auto fail = [&](std::string reason) -> std::optional<fs::path> {
        util::log::warn(kLogTarget, "[SVP Web] Download {} failed: {}", id, reason);
        map.update(id, [&](WebDownload& d) {
            d.status = WebDownloadStatus::Failed;
            d.error = std::move(reason);
        });
        return std::nullopt;
    };
    const auto limits = download_limits();
    // yt-dlp fills in the %(...)s fields; only the folder is decided here, and the final name is
    // learned from the output or the folder.
    const std::string output_template = util::lossy_utf8((folder / "%(title)s-%(id)s.%(ext)s").string());

    auto guarded = guarded_fetch();
    if (!guarded) return fail(fmt::format("Failed to spawn yt-dlp: {}", guarded.error()));
    util::SpawnOptions options;
    // No user configuration (it could add options that run commands), yt-dlp's own size check
    // where the size is known beforehand, every fetch through the checking proxy, and the
    // address after the end-of-options marker.
    options.argv = {yt_dlp_program(),
                    "--ignore-config",
                    "--no-playlist",
                    "--newline",
                    "--progress",
                    "-f",
                    format_selector(quality),
                    "--merge-output-format",
                    "mp4",
                    "--max-filesize",
                    std::to_string(limits.max_bytes),
                    "-o",
                    output_template};
    options.argv.insert(options.argv.end(), guarded->options.begin(), guarded->options.end());
    options.argv.insert(options.argv.end(), {"--", url});
    options.env_set = guarded->env_set;
    options.env_remove = guarded->env_remove;
    // `kill_group` can then also reach the helpers yt-dlp starts, such as ffmpeg during a merge.
    options.own_process_group = true;
    options.stdout_mode = util::Output::Pipe;
    auto child = util::spawn(options);
    if (!child) return fail(fmt::format("Failed to spawn yt-dlp: {}", child.error()));
    // The descriptor is now this function's to close; every way out of the read loop leads to the
    // one close below it.
    const int fd = child->take_stdout();

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limits.time;
    // Due at once, so the first pass already measures the folder.
    auto next_size_check = started;
    std::string pending;
    std::optional<std::string> stopped;
    // A line that is not UTF-8 is read on with its bad bytes replaced: ending the reading would
    // leave yt-dlp writing into a pipe nobody reads.
    auto take_line = [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string text = util::lossy_utf8(line);
        map.update(id, [&](WebDownload& d) { apply_output_line(d, text); });
    };
    std::array<char, 8192> buffer{};
    for (bool open = true; open;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stopped = fmt::format("yt-dlp did not finish within {} seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(limits.time).count());
            break;
        }
        if (now >= next_size_check) {
            // Measures the folder rather than one file, so separate video and audio parts and
            // unfinished files count together.
            if (folder_bytes(folder) > limits.max_bytes) {
                stopped = fmt::format("The download grew past the size limit of {}", size_limit_text(limits.max_bytes));
                break;
            }
            next_size_check = now + kSizeCheckEvery;
        }
        // Rounding down alone would give a wait of 0 in the last fraction of a millisecond and
        // spin until the deadline, hence the extra 1 ms: 250.7 ms left waits 251 ms. The cap of
        // one second keeps the checks above running and the value well within an int.
        const auto wait = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
            kSizeCheckEvery);
        pollfd readable{fd, POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // 0 is the end of the output; a read error is treated the same way, and the exit status
        // below then decides.
        if (got <= 0) {
            open = false;
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        // One read may hold several lines or only part of one; an incomplete rest stays in
        // `pending` until its newline arrives.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            take_line(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
        // Runs after the complete lines are taken out, so only an unfinished line is cut, and
        // `pending` never exceeds the limit by more than one 8192-byte read.
        if (pending.size() > kLineLimit) pending.resize(kLineLimit);
    }
    // The last line may come without a newline.
    if (!stopped && !pending.empty()) take_line(pending);
    ::close(fd);

    if (stopped) {
        // Killing and waiting come before the folder is removed, so that yt-dlp is no longer
        // writing into it.
        child->kill_group();
        child->wait();
        // The size stop is recognised by the opening words of the reason set in the loop, so the
        // two texts must change together. After a time-out the folder is left in place.
        if (stopped->starts_with("The download grew")) {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
        return fail(std::move(*stopped));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The end of the output is not yet the end of the process, which gets what remains of the time
    // limit. `left` is negative once the deadline has passed, so it is raised to 0.
    auto exit = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!exit) {
        child->kill_group();
        child->wait();
        return fail(fmt::format("yt-dlp did not finish within {} seconds",
                                std::chrono::duration_cast<std::chrono::seconds>(limits.time).count()));
    }
    if (!exit->success()) return fail(fmt::format("yt-dlp exited with status: {}", exit->code.value_or(-1)));

    // The file yt-dlp named, when it is complete; else the newest complete file of the folder.
    std::optional<fs::path> file;
    // The recorded name is only what yt-dlp printed, with bad bytes replaced, so it may not match
    // a file on disk; it must pass the same test as files found by listing.
    if (auto named = map.get(id); named && named->filename && complete_file(folder, *named->filename))
        file = fs::path(*named->filename);
    if (!file) file = newest_complete_file(folder);
    if (!file) return fail("yt-dlp finished without leaving a complete video file");
    std::error_code ec;
    // The loop measures only once a second and not after the output ends, so the file may have
    // grown past the limit since the last look.
    if (fs::file_size(*file, ec) > limits.max_bytes) {
        fs::remove_all(folder, ec);
        return fail(fmt::format("The download grew past the size limit of {}", size_limit_text(limits.max_bytes)));
    }
    return file;
}

}  // namespace mirrowdale::routes::svp_web
