// Requests per second and latency of the embedded server beside nginx, on loopback, in one run:
// GET /health (through every layer of the API) and a 64 KiB static file, each over N kept-alive
// HTTP/1.1 connections for a fixed time.  nginx is started with a config of its own in a
// temporary folder, bound to 127.0.0.1 only, and stopped at the end.
//
//   bench_http_server [--seconds S] [--connections N] [--server-threads T] [--client-threads C]

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/listener.hpp"
#include "server/state.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Settings {
    double seconds = 5;
    int connections = 64;
    unsigned server_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
};

struct Result {
    double rate = 0;
    double p50_ms = 0, p99_ms = 0;
    std::uint64_t errors = 0;
};

// One connection's loop: send, read the whole answer, note the time, again until the deadline.
asio::awaitable<void> drive(tcp::endpoint at, std::string request, Clock::time_point start_at, Clock::time_point end_at,
                            std::vector<double>* latencies, std::atomic<std::uint64_t>* errors) {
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
    while (Clock::now() < end_at) {
        auto sent_at = Clock::now();
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
        if (wec) break;
        std::size_t head_end = std::string::npos, total = 0;
        while (true) {
            if (head_end == std::string::npos) {
                head_end = buffer.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    auto cl = buffer.find("content-length: ");
                    if (cl == std::string::npos) cl = buffer.find("Content-Length: ");
                    std::size_t length = 0;
                    if (cl != std::string::npos && cl < head_end) {
                        auto digits = buffer.data() + cl + 16;
                        std::from_chars(digits, buffer.data() + head_end, length);
                    }
                    total = head_end + 4 + length;
                }
            }
            if (head_end != std::string::npos && buffer.size() >= total) break;
            auto [rec, rn] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (rec) {
                errors->fetch_add(1);
                co_return;
            }
            buffer.append(chunk.data(), rn);
        }
        if (!buffer.starts_with("HTTP/1.1 200")) errors->fetch_add(1);
        buffer.erase(0, total);
        auto done = Clock::now();
        if (sent_at >= start_at) latencies->push_back(std::chrono::duration<double, std::milli>(done - sent_at).count());
    }
}

Result measure(std::uint16_t port, const std::string& path, const Settings& s) {
    asio::io_context io;
    auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    auto warm = std::chrono::milliseconds(500);
    auto start_at = Clock::now() + warm;
    auto end_at = start_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(s.connections));
    std::atomic<std::uint64_t> errors{0};
    for (int i = 0; i < s.connections; ++i)
        asio::co_spawn(io, drive(at, request, start_at, end_at, &latencies[static_cast<std::size_t>(i)], &errors),
                       asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < s.client_threads; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.errors = errors.load();
    if (all.empty()) return r;
    r.rate = static_cast<double>(all.size()) / s.seconds;
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool wait_until_answering(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// nginx with its own configuration in `dir`, on loopback only; stopped by the destructor.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::filesystem::path& root, std::uint16_t port, unsigned workers) {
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
            "    location = /health {{ default_type application/json; return 200 '{{\"status\":\"healthy\"}}'; }} }} }}\n",
            workers, dir.string(), port, root.string());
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
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--seconds") s.seconds = std::stod(argv[i + 1]);
        else if (flag == "--connections") s.connections = std::stoi(argv[i + 1]);
        else if (flag == "--server-threads") s.server_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--client-threads") s.client_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
    }
    util::log::set_level(util::log::Level::Error);

    std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);  // nginx's workers read the files too
    auto ui = dir / "ui";
    std::filesystem::create_directories(ui / "assets");
    std::ofstream(ui / "index.html") << "<html></html>";
    std::string payload(65'536, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(ui / "assets" / "file64k.bin", std::ios::binary) << payload;

    // The embedded server, in this process, on its own runtime.
    auto state = server::new_app_state(dir / "data", 0);
    if (!state) return 1;
    util::Runtime runtime(s.server_threads);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), *state, ui, std::move(options));
    runtime.start();
    auto ours = bound.get_future().get();

    auto nginx_port = free_port();
    Nginx nginx(dir / "nginx", ui, nginx_port, s.server_threads);
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port);

    struct Row {
        std::string target, path;
    };
    const Row rows[] = {{"/health", "/health"}, {"64 KiB static file", "/assets/file64k.bin"}};
    std::printf("%d connections, %.1f s per run, %u server threads, %u client threads\n\n", s.connections, s.seconds,
                s.server_threads, s.client_threads);
    std::printf("%-20s %-11s %12s %9s %9s %7s\n", "target", "server", "req/s", "p50 ms", "p99 ms", "errors");
    for (const auto& row : rows) {
        auto mine = measure(ours, row.path, s);
        std::printf("%-20s %-11s %12.0f %9.3f %9.3f %7llu\n", row.target.c_str(), "mirrowdale", mine.rate, mine.p50_ms,
                    mine.p99_ms, static_cast<unsigned long long>(mine.errors));
        if (!have_nginx) continue;
        auto theirs = measure(nginx_port, row.path, s);
        std::printf("%-20s %-11s %12.0f %9.3f %9.3f %7llu\n", row.target.c_str(), "nginx", theirs.rate, theirs.p50_ms,
                    theirs.p99_ms, static_cast<unsigned long long>(theirs.errors));
        std::printf("%-20s %-11s %12.2f\n", row.target.c_str(), "ratio", theirs.rate > 0 ? mine.rate / theirs.rate : 0.0);
    }
    if (!have_nginx) std::printf("\nnginx could not be started; only the embedded server was measured\n");
    runtime.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
