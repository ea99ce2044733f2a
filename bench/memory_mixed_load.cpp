// Resident size of the application under a mixed load over a library made by bench/tools/mklib,
// sampled over time, against its own size right after start (the anchor: the library open and a
// first page served).
//
//   bench_memory_mixed_load <library folder> <executable> [minutes] [clients] [idle seconds]
//                           [sample seconds]
//
// (10 minutes, 16 clients, 30 s idle, a sample every 30 s unless given.) The library folder is
// copied first, so every run starts on the same data and leaves the folder as it was; the copy
// becomes the program's data folder (its primary library), in a work folder under $TMPDIR with a
// home, config, data and cache folder of its own. `executable` is the desktop application (run
// this under a display and a session bus: bench/memory_mixed_load.sh does both) or
// tests/programs' http_test_server. $MIRROWDALE_BENCH_LAUNCHER is a command the program is run
// under ("heaptrack -o /tmp/run"); the size is then read of the program's own process below it.
// $MIRROWDALE_BENCH_CLIENT_CPUS pins the load's threads (a CPU list such as "13,14").
//
// The load: each client keeps an HTTP/1.1 connection (a new one every few hundred requests, as
// browsers do) and sends, without pause, image list pages at every sort, at shallow and deep pages,
// with and without one to three tag filters and the favourites filter; thumbnails; single image
// details; tag completions; ratings and favourite toggles. Four clients hold the library's event
// stream open, each reconnecting every minute. A watched folder, added through the API at the
// start, receives a few new pictures every twenty seconds, which the watcher imports.
//
// Prints one row per sample (resident size, anonymous and file-backed parts, answers and errors so
// far), then the anchor, the peak, the size at the end of the load, the steady size after the idle
// pause and the growth over the load's second half, and the answers by kind and status.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "load_client.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The kB figures of /proc/<pid>/status by name ("VmRSS", "RssAnon", ...); empty when it is gone.
std::map<std::string, long> status_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::map<std::string, long> out;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos || !line.ends_with(" kB")) continue;
        out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// The process below `root` (or `root` itself) that runs `executable`: with a launcher in front,
// the program is a child or grandchild of what was started.
std::optional<pid_t> program_below(pid_t root, const fs::path& executable) {
    std::error_code ec;
    const auto want = fs::canonical(executable, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        pid_t pid = std::atoi(name.c_str());
        if (pid <= 0) continue;
        std::error_code link_ec;
        auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (link_ec || exe != want) continue;
        for (pid_t p = pid; p > 1; p = parent_of(p))
            if (p == root) return pid;
    }
    return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// A child process with its own environment additions, output to `log`; ended by the destructor.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& log) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry = *e;
            const auto name = entry.substr(0, entry.find('='));
            const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
                return std::string_view(x).substr(0, x.find('=')) == name;
            });
            if (!replaced) env.emplace_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // SIGTERM to the program (below its launcher too), then waits up to three minutes (a
    // profiler slows the way out, and writes its findings after it) before killing what is left,
    // the program first: a profiler's recording ends when the program's end closes its pipe.
    void stop(std::optional<pid_t> program = std::nullopt) {
        if (pid_ <= 0) return;
        ::kill(program.value_or(pid_), SIGTERM);
        int status = 0;
        for (int i = 0; i < 1800; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (i == 1200 && program) ::kill(*program, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct Image {
    std::int64_t id = 0;
    std::int64_t directory = 0;
    std::string hash;
};

// What the clients draw from: images seen in list pages (their thumbnails answer 404 in a
// generated library, whose files are not on disk, and 200 for the pictures the watcher imported).
struct Known {
    std::mutex mutex;
    std::vector<Image> images;
    std::string library;
    void add(const json& page) {
        if (!page.is_object() || !page.contains("images")) return;
        std::lock_guard lock(mutex);
        for (const auto& item : page["images"]) {
            if (!item.contains("directory_id") || !item["directory_id"].is_number()) continue;
            Image image{item.value("id", std::int64_t{0}), item["directory_id"].get<std::int64_t>(),
                        item.value("file_hash", std::string())};
            if (images.size() < 20'000)
                images.push_back(std::move(image));
            else
                images[static_cast<std::size_t>(image.id) % images.size()] = std::move(image);
        }
    }
    std::optional<Image> draw(std::mt19937_64& random) {
        std::lock_guard lock(mutex);
        if (images.empty()) return std::nullopt;
        return images[random() % images.size()];
    }
};

struct Tally {
    std::mutex mutex;
    std::map<std::string, std::map<unsigned, std::uint64_t>> by_kind;  // kind -> status -> answers
    std::atomic<std::uint64_t> answers{0}, failures{0};                // failures: no answer, or 5xx
    void note(const std::string& kind, unsigned status) {
        answers.fetch_add(1);
        if (status == 0 || status >= 500) failures.fetch_add(1);
        std::lock_guard lock(mutex);
        ++by_kind[kind][status];
    }
};

constexpr std::array<std::string_view, 12> kSorts{
    "newest",         "oldest",          "filename_asc",     "filename_desc",     "folder_asc",       "folder_desc",
    "resolution_low", "resolution_high", "filesize_largest", "filesize_smallest", "duration_longest", "random"};

std::string tag_name(std::mt19937_64& random) {
    // Popular tags far more often, as the generated library has them.
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    return fmt::format("tag_{:04}", 1 + static_cast<int>(u * u * 400));
}

std::string list_target(std::mt19937_64& random) {
    static constexpr std::array<int, 12> kPages{1, 1, 1, 1, 2, 2, 3, 5, 10, 25, 100, 400};
    const int page = kPages[random() % kPages.size()];
    const int per_page = random() % 3 == 0 ? 100 : 50;
    std::string target =
        fmt::format("/api/images?page={}&per_page={}&sort={}", page, per_page, kSorts[random() % kSorts.size()]);
    const auto filter = random() % 10;
    if (filter < 3) {
        const int n = 1 + static_cast<int>(random() % 3);
        std::string tags = tag_name(random);
        for (int i = 1; i < n; ++i) tags += "," + tag_name(random);
        target += "&tags=" + tags;
    } else if (filter == 3) {
        target += "&favorites_only=true";
    }
    return target;
}

// One browsing client until `end`.
void browse(std::uint16_t port, int client, Clock::time_point end, std::int64_t arrivals_directory, Known& known,
            Tally& tally) {
    std::mt19937_64 random(static_cast<std::uint64_t>(client) * 104729 + 17);
    static constexpr std::array<std::string_view, 5> kRatings{"pg", "pg13", "r", "x", "xxx"};
    std::unique_ptr<testing::HttpConnection> connection;
    for (std::uint64_t n = 0; Clock::now() < end; ++n) {
        if (n % 300 == 299) connection.reset();
        const auto roll = random() % 100;
        auto image = known.draw(random);
        std::string kind, method = "GET", target;
        if (roll < 5 && arrivals_directory > 0) {
            // The arrivals' folder alone: its pictures are the ones with thumbnails on disk.
            kind = "list-folder";
            target = fmt::format("/api/images?directory_id={}&per_page=100&sort=newest", arrivals_directory);
        } else if (roll < 50 || !image) {
            kind = "list";
            target = list_target(random);
        } else if (roll < 68) {
            kind = "thumbnail";
            target = fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", image->id,
                                 image->directory, known.library, image->hash);
        } else if (roll < 80) {
            kind = "details";
            target =
                fmt::format("/api/images/{}?directory_id={}&library_id={}", image->id, image->directory, known.library);
        } else if (roll < 92) {
            kind = "autocomplete";
            target = fmt::format("/api/tags/autocomplete?q=tag_0{}&limit={}", random() % 40, 10 + random() % 20);
        } else if (roll < 96) {
            kind = "rating";
            method = "PATCH";
            target = fmt::format("/api/images/{}/rating?rating={}&directory_id={}&library_id={}", image->id,
                                 kRatings[random() % kRatings.size()], image->directory, known.library);
        } else {
            kind = "favorite";
            method = "POST";
            target = fmt::format("/api/images/{}/favorite?directory_id={}&library_id={}", image->id, image->directory,
                                 known.library);
        }
        testing::HttpReply reply;
        try {
            if (!connection) connection = std::make_unique<testing::HttpConnection>(port);
            reply = connection->send(testing::make_call(method, target));
        } catch (const std::exception&) {
            connection.reset();
            reply.status = 0;
        }
        tally.note(kind, reply.status);
        if (kind.starts_with("list") && reply.status == 200 && n % 8 == 0)
            known.add(json::parse(reply.body, nullptr, false));
    }
}

// One subscriber of the event stream: reads and drops what arrives, reconnecting every minute.
void subscribe(std::uint16_t port, Clock::time_point end, Tally& tally, std::atomic<std::uint64_t>& event_bytes) {
    namespace asio = boost::asio;
    while (Clock::now() < end) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (ec) {
            tally.note("events", 0);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        const std::string request = fmt::format(
            "GET /api/library/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n", port);
        asio::write(socket, asio::buffer(request), ec);
        // The socket is read with a deadline of its own: a second at a time, for a minute.
        const auto until = std::min(end, Clock::now() + std::chrono::seconds(60));
        ::timeval tv{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::array<char, 16384> chunk{};
        bool first = true;
        while (!ec && Clock::now() < until) {
            const auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                break;
            }
            if (first) {
                tally.note(
                    "events",
                    std::string_view(chunk.data(), static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200") ? 200 : 0);
                first = false;
            }
            event_bytes.fetch_add(static_cast<std::uint64_t>(n));
        }
        if (first) tally.note("events", 0);
    }
}

// New pictures in the watched folder now and then: copies of one picture, each with bytes of its
// own after the image data (so a hash of its own), written in place under their names as a copy
// from a camera arrives.
void arrive(const fs::path& folder, const std::string& picture, Clock::time_point end, std::atomic<int>& written) {
    for (int batch = 0; Clock::now() < end; ++batch) {
        for (int i = 0; i < 5; ++i) {
            const int n = written.load();
            std::ofstream out(folder / fmt::format("arrival_{:06}.jpg", n), std::ios::binary);
            out << picture << fmt::format("mirrowdale-bench-{:06}", n);
            out.close();
            written.fetch_add(1);
        }
        for (int s = 0; s < 200 && Clock::now() < end; ++s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// User and system CPU seconds in a stat file of /proc (a thread's own under /proc/PID/task).
double task_cpu_seconds(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the program's thread named `name` (all such threads), and of the whole program.
std::pair<double, double> thread_cpu_seconds(pid_t pid, std::string_view name) {
    double named = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        named += task_cpu_seconds(task.path() / "stat");
    }
    return {named, bench::process_cpu_seconds(pid)};
}

struct Sample {
    double at = 0;
    long rss = 0, anon = 0, file = 0;
    std::uint64_t answers = 0, failures = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr,
                   "usage: bench_memory_mixed_load <library folder> <executable> [minutes] [clients] [idle seconds] "
                   "[sample seconds]\n");
        return 2;
    }
    const fs::path library = argv[1];
    const fs::path executable = fs::absolute(argv[2]);
    const double minutes = argc > 3 ? std::atof(argv[3]) : 10.0;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 16;
    const double idle_seconds = argc > 5 ? std::atof(argv[5]) : 30.0;
    const double sample_seconds = argc > 6 ? std::atof(argv[6]) : 30.0;
    const char* launcher = std::getenv("MIRROWDALE_BENCH_LAUNCHER");
    const char* client_cpus = std::getenv("MIRROWDALE_BENCH_CLIENT_CPUS");
    if (client_cpus && !bench::pin_to_cpus(client_cpus)) {
        fmt::print(stderr, "cannot pin to {}\n", client_cpus);
        return 2;
    }
    if (!fs::exists(library / "library.db")) {
        fmt::print(stderr, "{} holds no library.db\n", library.string());
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/mirrowdale-memory-XXXXXX", tmp ? tmp : "/tmp");
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path work = pattern;
    const auto copy_start = Clock::now();
    fs::copy(library, work / "library", fs::copy_options::recursive);
    for (const char* name : {"home", "config", "data", "cache", "runtime", "photos"})
        fs::create_directories(work / name);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    fmt::print("work folder {} (library copied in {:.0f} s)\n", work.string(), seconds_since(copy_start));

    // The picture the watcher's arrivals are made of.
    const auto picture_file = work / "picture.jpg";
    const std::string make_picture =
        fmt::format("ffmpeg -v error -f lavfi -i testsrc=size=1280x960 -frames:v 1 -y '{}'", picture_file.string());
    if (std::system(make_picture.c_str()) != 0) {
        fmt::print(stderr, "ffmpeg could not make the picture\n");
        return 1;
    }
    std::string picture;
    {
        std::ifstream in(picture_file, std::ios::binary);
        picture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const auto port = bench::free_port();
    std::vector<std::string> command = launcher ? split_words(launcher) : std::vector<std::string>{};
    command.push_back(executable.string());
    const std::vector<std::string> env{"HOME=" + (work / "home").string(),
                                       "XDG_CONFIG_HOME=" + (work / "config").string(),
                                       "XDG_DATA_HOME=" + (work / "data").string(),
                                       "XDG_CACHE_HOME=" + (work / "cache").string(),
                                       "XDG_RUNTIME_DIR=" + (work / "runtime").string(),
                                       "MIRROWDALE_PORTABLE_DATA=" + (work / "library").string(),
                                       fmt::format("MIRROWDALE_PORT={}", port),
                                       "NO_AT_BRIDGE=1"};
    const auto started = Clock::now();
    Program program(command, env, work / "app.log");
    if (program.pid() <= 0) {
        fmt::print(stderr, "cannot start {}\n", executable.string());
        return 1;
    }

    // Up once /health and a first page answer; the anchor is read right then.
    std::optional<pid_t> pid;
    json first;
    for (int i = 0; i < 1200 && first.is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!pid) pid = program_below(program.pid(), executable);
        try {
            auto reply = testing::http_get(port, "/api/images?per_page=50");
            if (reply.status == 200) first = json::parse(reply.body, nullptr, false);
        } catch (const std::exception&) {}
    }
    if (!pid || !first.is_object()) {
        fmt::print(stderr, "the program did not serve a first page within two minutes (see {})\n",
                   (work / "app.log").string());
        return 1;
    }
    auto anchor_kib = status_kib(*pid);
    const Sample anchor{0, anchor_kib["VmRSS"], anchor_kib["RssAnon"], anchor_kib["RssFile"] + anchor_kib["RssShmem"]};
    fmt::print("program {} (pid {}), first page after {:.1f} s: {} images listed\n", executable.string(), *pid,
               seconds_since(started), first.value("total", std::int64_t{-1}));

    Known known;
    known.add(first);
    if (!known.images.empty()) {
        auto reply = testing::http_get(
            port, fmt::format("/api/images/{}?directory_id={}", known.images[0].id, known.images[0].directory));
        auto body = json::parse(reply.body, nullptr, false);
        if (body.is_object()) known.library = body.value("library_id", std::string());
    }
    if (known.library.empty() && first["images"].is_array() && !first["images"].empty())
        known.library = first["images"][0].value("library_id", std::string());
    std::int64_t arrivals_directory = 0;
    {
        const json body{{"path", (work / "photos").string()}, {"auto_tag", false}};
        auto reply = testing::http_call(
            port, testing::make_call("POST", "/api/directories", {{"Content-Type", "application/json"}}, body.dump()));
        auto added = json::parse(reply.body, nullptr, false);
        if (reply.status == 200 && added.is_object() && added["id"].is_number())
            arrivals_directory = added["id"].get<std::int64_t>();
        else
            fmt::print("adding the watched folder answered {} {}\n", reply.status, reply.body.substr(0, 200));
    }

    fmt::print("{} clients and 4 event subscribers for {:.0f} min, then {:.0f} s idle\n", clients, minutes,
               idle_seconds);
    fmt::print("{:>7} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "time", "rss MiB", "anon", "file", "answers", "ans/s",
               "failures");
    Tally tally;
    std::atomic<std::uint64_t> event_bytes{0};
    std::atomic<int> written{0};
    const auto load_start = Clock::now();
    const auto load_end =
        load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(browse, port, c, load_end, arrivals_directory, std::ref(known), std::ref(tally));
    for (int s = 0; s < 4; ++s) threads.emplace_back(subscribe, port, load_end, std::ref(tally), std::ref(event_bytes));
    threads.emplace_back(arrive, work / "photos", std::cref(picture), load_end, std::ref(written));

    std::vector<Sample> samples;
    auto take = [&](double at) {
        auto kib = status_kib(*pid);
        Sample s{at,
                 kib["VmRSS"],
                 kib["RssAnon"],
                 kib["RssFile"] + kib["RssShmem"],
                 tally.answers.load(),
                 tally.failures.load()};
        const double rate = samples.empty() || s.at <= samples.back().at
                                ? 0
                                : static_cast<double>(s.answers - samples.back().answers) / (s.at - samples.back().at);
        fmt::print("{:>6.0f}s {:>9.1f} {:>9.1f} {:>9.1f} {:>9} {:>9.0f} {:>9}\n", s.at, mib(s.rss), mib(s.anon),
                   mib(s.file), s.answers, rate, s.failures);
        std::fflush(stdout);
        samples.push_back(s);
    };
    take(0);
    for (double next = sample_seconds; Clock::now() < load_end; next += sample_seconds) {
        const auto at = load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next));
        std::this_thread::sleep_until(std::min(at, load_end));
        if (Clock::now() < load_end) take(seconds_since(load_start));
    }
    for (auto& t : threads) t.join();
    take(seconds_since(load_start));
    const Sample end_of_load = samples.back();
    const auto idle_start = Clock::now();
    for (double next = std::min(15.0, idle_seconds); next <= idle_seconds; next += 15) {
        std::this_thread::sleep_until(idle_start +
                                      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next)));
        take(seconds_since(load_start));
    }
    auto kib = status_kib(*pid);
    const long peak = kib["VmHWM"];
    const Sample steady = samples.back();
    long peak_anon = 0;
    for (const auto& sample : samples) peak_anon = std::max(peak_anon, sample.anon);

    // Growth over the second half of the load: a cache that fills early shows none, a leak does.
    const double half = end_of_load.at / 2;
    const auto mid = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= half; });
    // The least-squares slope over the samples from the middle to the end of the load: a single
    // sample lands before or after a trim of the heap at random.
    auto per_ten = [&](long Sample::*field) {
        double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
        for (auto it = mid; it != samples.end() && it->at <= end_of_load.at; ++it) {
            const double t = it->at, v = mib((*it).*field);
            n += 1, st += t, sv += v, stt += t * t, stv += t * v;
        }
        const double d = n * stt - st * st;
        return n >= 3 && d > 0 ? (n * stv - st * sv) / d * 600 : 0.0;
    };

    // The file-backed part is the program's libraries (a software renderer's among them under a
    // virtual display), which the system may also take back under memory pressure: the anonymous
    // part is what the program's own allocations hold.
    fmt::print("\n{:<34} {:>9} {:>9}\n", "MiB", "resident", "anon");
    auto row = [](std::string_view label, double rss, double anon) {
        fmt::print("{:<34} {:>9.1f} {:>9.1f}\n", label, rss, anon);
    };
    row("anchor (open, first page)", mib(anchor.rss), mib(anchor.anon));
    row("peak (VmHWM; anon of the samples)", mib(peak), mib(peak_anon));
    row("end of load", mib(end_of_load.rss), mib(end_of_load.anon));
    row(fmt::format("steady after {:.0f} s idle", idle_seconds), mib(steady.rss), mib(steady.anon));
    row("steady - anchor", mib(steady.rss - anchor.rss), mib(steady.anon - anchor.anon));
    if (mid != samples.end())
        row(fmt::format("slope per 10 min, {:.0f}-{:.0f} s", mid->at, end_of_load.at), per_ten(&Sample::rss),
            per_ten(&Sample::anon));
    const auto [trim_cpu, program_cpu] = thread_cpu_seconds(*pid, "heap-trim");
    fmt::print("program CPU {:.0f} s, of which the heap trimmer {:.2f} s\n", program_cpu, trim_cpu);
    std::int64_t imported = -1;
    try {
        auto reply = testing::http_get(port, fmt::format("/api/images?directory_id={}&per_page=1", arrivals_directory));
        auto body = json::parse(reply.body, nullptr, false);
        if (reply.status == 200 && body.is_object()) imported = body.value("total", std::int64_t{-1});
    } catch (const std::exception&) {}
    fmt::print("pictures arrived {}, listed after the idle pause {}, event stream bytes {}\n", written.load(), imported,
               event_bytes.load());
    for (const auto& [kind, statuses] : tally.by_kind) {
        std::string line;
        for (const auto& [status, n] : statuses)
            line += fmt::format(" {}x{}", status == 0 ? "none" : std::to_string(status), n);
        fmt::print("  {:<13}{}\n", kind, line);
    }
    std::fflush(stdout);
    program.stop(*pid);
    if (!std::getenv("MIRROWDALE_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}
