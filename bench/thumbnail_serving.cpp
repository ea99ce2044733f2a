// Thumbnail requests per second of the embedded server beside nginx, on loopback, in one run: a
// page of 400 thumbnails fetched through the thumbnail route (access control, visibility, the
// version check against the directory database, the file streamed from disk) over 16 and 64
// kept-alive HTTP/1.1 connections, each connection walking the page from its own place. nginx
// serves the same files straight from the thumbnails folder, with a configuration of its own in
// a temporary folder, bound to 127.0.0.1 only, and is stopped at the end.
//
//   bench_thumbnail_serving [--seconds S] [--server-threads T] [--client-threads C]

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

#include "db/directory_db.hpp"
#include "server/listener.hpp"
#include "server/state.hpp"
#include "services/content_hash.hpp"
#include "services/importer.hpp"
#include "services/thumbnails.hpp"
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
    unsigned server_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
};

struct Result {
    double rate = 0;
    double p50_ms = 0, p99_ms = 0;
    std::uint64_t errors = 0;
};

// One connection's loop: send, read the whole answer, note the time, again until the deadline.
asio::awaitable<void> drive(tcp::endpoint at, const std::vector<std::string>* requests, std::size_t first,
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

Result measure(std::uint16_t port, const std::vector<std::string>& paths, int connections, const Settings& s) {
    asio::io_context io;
    std::vector<std::string> requests;
    for (const auto& path : paths)
        requests.push_back(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port));
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    auto warm = std::chrono::milliseconds(500);
    auto start_at = Clock::now() + warm;
    auto end_at = start_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<std::uint64_t> errors{0};
    for (int i = 0; i < connections; ++i) {
        auto first = static_cast<std::size_t>(i) * requests.size() / static_cast<std::size_t>(connections);
        asio::co_spawn(io, drive(at, &requests, first, start_at, end_at, &latencies[static_cast<std::size_t>(i)], &errors),
                       asio::detached);
    }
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
            "    location /thumbnails/ {{ types {{ image/webp webp; }} add_header cache-control 'private, max-age=31536000, immutable'; }} }} }}\n",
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


constexpr int kPage = 400;

// A watched directory of 400 images whose thumbnails are on disk; answers the route's URLs and
// the thumbnail file names.
bool build_page(const mirrowdale::server::AppState& state, const std::filesystem::path& media,
                std::vector<std::string>& routes, std::vector<std::string>& files) {
    using namespace mirrowdale;
    const db::Library& library = *state->libraries->primary();
    std::filesystem::create_directories(media);
    auto conn = library.pool.get();
    if (!conn) return false;
    if (!conn->get().exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'bench')",
                                      media.string())))
        return false;
    auto pool = db::get_directory_db(library.directory_dbs, 1);
    if (!pool) return false;
    auto dir = pool->get();
    if (!dir) return false;
    auto picture = media / "source.png";
    std::string cmd = fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=800x600 -frames:v 1 '{}' </dev/null",
                                  picture.string());
    if (std::system(cmd.c_str()) != 0) return false;
    auto sample = media / "sample.webp";
    if (!services::generate_image_thumbnail(picture, sample, services::kImportThumbnailSize)) return false;
    (void)dir->get().exec("BEGIN");
    for (int i = 1; i <= kPage; ++i) {
        auto hash = services::hash_text(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i));
        auto sql = fmt::format(
            "INSERT INTO images (id, filename, file_hash) VALUES ({0}, '{1}.png', '{1}');"
            "INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES ({0}, '{2}/{1}.png', 1, 'available')",
            i, hash, media.string());
        if (!dir->get().exec(sql)) return false;
        std::filesystem::copy_file(sample, services::thumbnail_path(library, hash));
        routes.push_back(fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary&file_hash={}", i, hash));
        files.push_back(fmt::format("/thumbnails/{}.webp", hash));
    }
    return dir->get().exec("COMMIT").has_value();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--seconds") s.seconds = std::stod(argv[i + 1]);
        else if (flag == "--server-threads") s.server_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--client-threads") s.client_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
    }
    util::log::set_level(util::log::Level::Error);

    std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);  // nginx's workers read the files too

    auto state = server::new_app_state(dir / "data", 0);
    if (!state) return 1;
    std::vector<std::string> routes, files;
    if (!build_page(*state, dir / "media", routes, files)) {
        std::fprintf(stderr, "could not build the page of thumbnails\n");
        return 1;
    }
    util::Runtime runtime(s.server_threads);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), *state, std::nullopt, std::move(options));
    runtime.start();
    auto ours = bound.get_future().get();

    auto nginx_port = free_port();
    Nginx nginx(dir / "nginx", dir / "data", nginx_port, s.server_threads);
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port);

    std::printf("%d thumbnails, %.1f s per run, %u server threads, %u client threads\n\n", kPage, s.seconds,
                s.server_threads, s.client_threads);
    std::printf("%-12s %-11s %12s %9s %9s %7s\n", "connections", "server", "req/s", "p50 ms", "p99 ms", "errors");
    for (int connections : {16, 64}) {
        auto mine = measure(ours, routes, connections, s);
        std::printf("%-12d %-11s %12.0f %9.3f %9.3f %7llu\n", connections, "mirrowdale", mine.rate, mine.p50_ms,
                    mine.p99_ms, static_cast<unsigned long long>(mine.errors));
        if (!have_nginx) continue;
        auto theirs = measure(nginx_port, files, connections, s);
        std::printf("%-12d %-11s %12.0f %9.3f %9.3f %7llu\n", connections, "nginx", theirs.rate, theirs.p50_ms,
                    theirs.p99_ms, static_cast<unsigned long long>(theirs.errors));
        std::printf("%-12d %-11s %12.2f\n", connections, "ratio", theirs.rate > 0 ? mine.rate / theirs.rate : 0.0);
    }
    if (!have_nginx) std::printf("\nnginx could not be started; only the embedded server was measured\n");
    runtime.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
