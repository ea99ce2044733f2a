#pragma once
// The load client of the HTTP benchmarks and the nginx they compare against, shared by every
// bench program that measures the server on loopback (a header: each bench/*.cpp is a program
// of its own).
//
// The client keeps N HTTP/1.1 connections alive, each sending one request, reading the whole
// answer and sending the next, over a list of targets walked from a different place by every
// connection. It counts answers that complete after a short warm-up, and latencies of those.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace mirrowdale::bench {

// Pins the calling thread (and what it starts from now on) to a CPU list such as "2-4" or
// "5,7"; an empty list leaves it where it is. False when the list cannot be used.
inline bool pin_to_cpus(std::string_view cpus) {
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    while (!cpus.empty()) {
        auto comma = cpus.find(',');
        auto item = cpus.substr(0, comma);
        cpus = comma == std::string_view::npos ? std::string_view{} : cpus.substr(comma + 1);
        auto dash = item.find('-');
        int first = 0, last = 0;
        auto a = item.substr(0, dash);
        if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc{}) return false;
        last = first;
        if (dash != std::string_view::npos) {
            auto b = item.substr(dash + 1);
            if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc{}) return false;
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace load_detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where the answer at the front of `buffer` ends, once its head is in; npos before.
inline std::size_t answer_end(const std::string& buffer) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::string::npos;
    auto cl = buffer.find("content-length: ");
    if (cl == std::string::npos) cl = buffer.find("Content-Length: ");
    std::size_t length = 0;
    if (cl != std::string::npos && cl < head_end) std::from_chars(buffer.data() + cl + 16, buffer.data() + head_end, length);
    return head_end + 4 + length;
}

// One connection's loop: send, read the whole answer, note the time, again until the deadline.
inline asio::awaitable<void> drive(tcp::endpoint at, const std::vector<std::string>* requests, std::size_t first,
                                   Clock::time_point start_at, Clock::time_point end_at, std::vector<double>* latencies,
                                   std::atomic<std::uint64_t>* errors) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(at, kTuple);
    if (cec) {
        errors->fetch_add(1);
        co_return;
    }
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    buffer.reserve(1 << 17);
    std::vector<char> chunk(1 << 17);
    for (std::size_t n = first; Clock::now() < end_at; ++n) {
        const std::string& request = (*requests)[n % requests->size()];
        auto sent_at = Clock::now();
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
        if (wec) break;
        std::size_t total = answer_end(buffer);
        while (total == std::string::npos || buffer.size() < total) {
            auto [rec, rn] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (rec) {
                errors->fetch_add(1);
                co_return;
            }
            buffer.append(chunk.data(), rn);
            total = answer_end(buffer);
        }
        if (!buffer.starts_with("HTTP/1.1 200")) errors->fetch_add(1);
        buffer.erase(0, total);
        auto done = Clock::now();
        if (sent_at >= start_at) latencies->push_back(std::chrono::duration<double, std::milli>(done - sent_at).count());
    }
}

}  // namespace load_detail

struct LoadSettings {
    double seconds = 5;
    int connections = 64;
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::string cpus;  // the client threads' CPU list; empty: wherever they are scheduled
    // The server's CPU seconds so far; when set, the CPU it used from the end of the warm-up to
    // the end of the run is reported per answer. With `server_in_this_process`, what the client
    // threads used in that time is taken out of it (server_cpu then reads this process).
    std::function<double()> server_cpu;
    bool server_in_this_process = false;
};

// CPU seconds this process has used so far, every thread included.
inline double own_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct LoadResult {
    double rate = 0;  // answers per second
    double p50_ms = 0, p99_ms = 0;
    std::uint64_t errors = 0;  // failed connections and answers other than 200
    double cpu_us = 0;         // server CPU time per answer, when the caller said how to read it
};

// A file of /proc, empty when its process has gone meanwhile (reading it then fails, which the
// stream reports by throwing).
inline std::string proc_file(const std::filesystem::path& path) {
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// User and system CPU seconds a process has used so far (its threads included); zero when it is
// gone.
inline double process_cpu_seconds(pid_t pid) {
    std::string stat = proc_file(fmt::format("/proc/{}/stat", pid));
    // The fields after the command name, which may hold blanks, start past its closing ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The pids whose parent is `parent` (an nginx master's workers).
inline std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        std::string stat = proc_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(pid);
    }
    return children;
}

// Drives `settings.connections` connections at 127.0.0.1:`port` over `paths` for
// `settings.seconds` after half a second of warm-up; connection i starts at path i * size / N.
inline LoadResult measure_load(std::uint16_t port, const std::vector<std::string>& paths, const LoadSettings& settings) {
    using namespace load_detail;
    asio::io_context io;
    std::vector<std::string> requests;
    for (const auto& path : paths)
        requests.push_back(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port));
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    auto start_at = Clock::now() + std::chrono::milliseconds(500);
    auto end_at = start_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
    auto connections = static_cast<std::size_t>(settings.connections);
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<std::uint64_t> errors{0};
    for (std::size_t i = 0; i < connections; ++i) {
        auto first = i * requests.size() / connections;
        asio::co_spawn(io, drive(at, &requests, first, start_at, end_at, &latencies[i], &errors), asio::detached);
    }
    // The client threads stay until the CPU is read at the end of the run, so their clocks can be.
    auto keep = asio::make_work_guard(io);
    std::vector<clockid_t> clocks(settings.client_threads);
    std::atomic<unsigned> started{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < settings.client_threads; ++i)
        threads.emplace_back([&io, &settings, &clocks, &started, i] {
            pin_to_cpus(settings.cpus);
            ::pthread_getcpuclockid(::pthread_self(), &clocks[i]);
            started.fetch_add(1);
            io.run();
        });
    double cpu_used = 0;
    if (settings.server_cpu) {
        auto read = [&] {
            double used = settings.server_cpu();
            if (settings.server_in_this_process)
                for (auto clock : clocks) {
                    timespec t{};
                    ::clock_gettime(clock, &t);
                    used -= static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
                }
            return used;
        };
        while (started.load() < settings.client_threads) std::this_thread::yield();
        std::this_thread::sleep_until(start_at);
        double before = read();
        std::this_thread::sleep_until(end_at);
        cpu_used = read() - before;
    }
    keep.reset();
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    LoadResult r;
    r.errors = errors.load();
    if (all.empty()) return r;
    r.rate = static_cast<double>(all.size()) / settings.seconds;
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    if (settings.server_cpu) r.cpu_us = cpu_used * 1e6 / static_cast<double>(all.size());
    return r;
}

// The same over HTTP/2 with prior knowledge, driven by h2load (nghttp2's load client): N
// connections with `streams` requests in flight on each, over `paths` (listed in `list_file`,
// which is written here), after half a second of warm-up. A zero rate when h2load is missing or
// failed.
struct H2Settings {
    double seconds = 5;
    int connections = 64;
    int streams = 1;
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::string cpus;  // h2load's CPU list (through taskset); empty: wherever it is scheduled
    // The server's CPU seconds so far; when set, the CPU used from the end of the warm-up to the
    // end of the run is reported per answer.
    std::function<double()> server_cpu;
};

inline LoadResult measure_h2load(std::uint16_t port, const std::vector<std::string>& paths,
                                 const std::filesystem::path& list_file, const H2Settings& settings) {
    {
        std::ofstream list(list_file);
        for (const auto& path : paths) list << fmt::format("http://127.0.0.1:{}{}\n", port, path);
    }
    auto command = fmt::format("{}h2load -c {} -m {} -t {} -D {}ms --warm-up-time=500ms -i '{}' 2>&1",
                               settings.cpus.empty() ? std::string() : fmt::format("taskset -c '{}' ", settings.cpus),
                               settings.connections, settings.streams,
                               std::min<unsigned>(settings.client_threads, settings.connections),
                               static_cast<long long>(settings.seconds * 1000), list_file.string());
    LoadResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    // h2load counts nothing of its warm-up: neither does the CPU time.
    double cpu_at_start = 0;
    std::thread warm_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (settings.server_cpu) cpu_at_start = settings.server_cpu();
    });
    std::string output;
    std::array<char, 4096> chunk{};
    while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    warm_up.join();
    const double cpu_used = settings.server_cpu ? settings.server_cpu() - cpu_at_start : 0;
    if (::pclose(pipe) != 0) return r;
    // "finished in 5.00s, 51234.40 req/s, ..." and "status codes: N 2xx, N 3xx, N 4xx, N 5xx"
    auto number_after = [&output](std::string_view label, std::string_view until) -> double {
        auto at = output.find(label);
        if (at == std::string::npos) return 0;
        auto from = at + label.size();
        auto end = output.find(until, from);
        try {
            return std::stod(output.substr(from, end - from));
        } catch (...) {
            return 0;
        }
    };
    auto finished = output.find("finished in ");
    if (finished == std::string::npos) return r;
    auto comma = output.find(", ", finished);
    if (comma == std::string::npos) return r;
    r.rate = std::stod(output.substr(comma + 2));
    // Failed and errored requests, and those that succeeded with a status other than 2xx.
    const double succeeded = number_after(" done, ", " succeeded");
    const double failed = number_after(" succeeded, ", " failed") + number_after(" failed, ", " errored");
    const double ok = number_after("status codes: ", " 2xx");
    r.errors = static_cast<std::uint64_t>(failed + std::max(0.0, succeeded - ok));
    if (settings.server_cpu && succeeded > 0) r.cpu_us = cpu_used * 1e6 / succeeded;
    return r;
}

// The same driven by wrk (a load client written in C, lighter than ours, as an independent
// measurement would use): N connections on `threads` threads for `seconds` after its own warm-up
// of a second, over `paths` (walked by a Lua script written beside `script`, each thread
// from its own place; a single path needs none). Answers other than 2xx and socket errors count as errors. A zero rate
// when wrk is missing or failed.
struct WrkSettings {
    double seconds = 5;
    int connections = 64;
    unsigned threads = 3;
    std::string cpus;  // wrk's CPU list (through taskset); empty: wherever it is scheduled
    // The server's CPU seconds so far; when set, the CPU it used over the measured run is
    // reported per answer, which a machine shared with other work disturbs less than the rate.
    std::function<double()> server_cpu;
};

inline bool have_wrk() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

inline LoadResult measure_wrk(std::uint16_t port, const std::vector<std::string>& paths,
                              const std::filesystem::path& script, const WrkSettings& settings) {
    LoadResult r;
    // One path is asked without a script: wrk then sends the same bytes each time, at less cost
    // to itself than a script's call per request.
    const bool one = paths.size() == 1;
    if (!one) {
        std::ofstream lua(script);
        lua << "local paths = {\n";
        for (const auto& path : paths) lua << fmt::format("  \"{}\",\n", path);
        lua << "}\nlocal at = 0\n"
               "function setup(thread) at = at + 1; thread:set(\"first\", at) end\n"
               "function init(args) at = (first * 7919) % #paths end\n"
               "function request() at = at % #paths + 1; return wrk.format(\"GET\", paths[at]) end\n";
    }
    auto wrk_once = [&](double seconds) {
        auto command = fmt::format(
            "{}wrk -t {} -c {} -d {}s --latency {} http://127.0.0.1:{}{} 2>&1",
            settings.cpus.empty() ? std::string() : fmt::format("taskset -c '{}' ", settings.cpus),
            std::min<int>(static_cast<int>(settings.threads), settings.connections), settings.connections,
            std::max<long>(1, std::lround(seconds)), one ? std::string() : fmt::format("-s '{}'", script.string()),
            port, one ? paths.front() : std::string("/"));
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return output;
        std::array<char, 4096> chunk{};
        while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
        if (::pclose(pipe) != 0) output.clear();
        // The server sees the connections of this run close before the next opens as many: all
        // come from one address, whose connections the server caps.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return output;
    };
    wrk_once(1);  // warm-up (wrk counts whole seconds): the page cache, the servers' own caches
    const double cpu_before = settings.server_cpu ? settings.server_cpu() : 0;
    const std::string output = wrk_once(settings.seconds);
    const double cpu_used = settings.server_cpu ? settings.server_cpu() - cpu_before : 0;
    auto number_after = [&output](std::string_view label) -> std::optional<double> {
        auto at = output.find(label);
        if (at == std::string::npos) return std::nullopt;
        try {
            return std::stod(output.substr(at + label.size()));
        } catch (...) {
            return std::nullopt;
        }
    };
    // "Latency Distribution ... 50%  1.23ms": wrk prints us, ms or s.
    auto latency_ms = [&output](std::string_view label) -> double {
        auto at = output.find(label);
        if (at == std::string::npos) return 0;
        std::istringstream in(output.substr(at + label.size()));
        double value = 0;
        std::string unit;
        in >> value >> unit;  // "123.45us": the number stops where the unit starts
        if (unit.starts_with("us")) return value / 1000;
        if (unit.starts_with("ms")) return value;
        if (unit.starts_with("s")) return value * 1000;
        return value;
    };
    auto rate = number_after("Requests/sec:");
    if (!rate) return r;
    r.rate = *rate;
    r.p50_ms = latency_ms("     50%");
    r.p99_ms = latency_ms("     99%");
    double errors = number_after("Non-2xx or 3xx responses:").value_or(0);
    if (auto at = output.find("Socket errors:"); at != std::string::npos) {
        // "Socket errors: connect 0, read 0, write 0, timeout 0"
        std::string rest = output.substr(at, output.find('\n', at) - at);
        for (std::string_view label : {"connect ", "read ", "write ", "timeout "})
            if (auto p = rest.find(label); p != std::string::npos) errors += std::stod(rest.substr(p + label.size()));
    }
    r.errors = static_cast<std::uint64_t>(errors);
    // "123456 requests in 5.00s, ..."
    if (auto end = output.find(" requests in "); settings.server_cpu && end != std::string::npos) {
        auto start = output.rfind('\n', end);
        double answers = std::stod(output.substr(start == std::string::npos ? 0 : start + 1, end));
        if (answers > 0) r.cpu_us = cpu_used * 1e6 / answers;
    }
    return r;
}

inline std::uint16_t free_port() {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Waits up to five seconds for 127.0.0.1:`port` to take connections.
inline bool wait_until_answering(std::uint16_t port) {
    namespace asio = boost::asio;
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// nginx with its own configuration in `dir`, serving `root` on 127.0.0.1:`port` only with
// `workers` worker processes; `locations` is put inside its server block. With an `h2_port`, the
// same is served over HTTP/2 with prior knowledge on that port, reading the files instead of
// sending them with sendfile (which stalls its HTTP/2 answers for 40 ms each on loopback here).
// Stopped by the destructor.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::filesystem::path& root, std::uint16_t port, unsigned workers,
          std::string_view locations, std::uint16_t h2_port = 0) {
        std::string h2_server;
        if (h2_port != 0)
            h2_server = fmt::format("  server {{ listen 127.0.0.1:{} http2; sendfile off; root {};\n    {} }}\n",
                                    h2_port, root.string(), locations);
        auto conf = dir / "nginx.conf";
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(conf) << fmt::format(
            "daemon off; master_process on; worker_processes {0}; user root root; pid {1}/nginx.pid;\n"
            "error_log {1}/logs/error.log;\n"
            "events {{ worker_connections 1024; }}\n"
            "http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 75;\n"
            "  client_body_temp_path {1}/body; proxy_temp_path {1}/proxy; fastcgi_temp_path {1}/fastcgi;\n"
            "  uwsgi_temp_path {1}/uwsgi; scgi_temp_path {1}/scgi;\n"
            "  server {{ listen 127.0.0.1:{2}; root {3};\n"
            "    {4} }}\n{5}}}\n",
            workers, dir.string(), port, root.string(), locations, h2_server);
        std::string p = dir.string(), c = conf.string(), e = (dir / "logs" / "error.log").string();
        std::vector<char*> argv{const_cast<char*>("nginx"), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"),
                                c.data(), const_cast<char*>("-e"), e.data(), nullptr};
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    bool started() const { return pid_ > 0; }
    // CPU seconds of the master and its workers so far.
    double cpu_seconds() const {
        if (pid_ <= 0) return 0;
        double total = process_cpu_seconds(pid_);
        for (pid_t worker : child_pids(pid_)) total += process_cpu_seconds(worker);
        return total;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace mirrowdale::bench
