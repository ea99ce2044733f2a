// Requests per second and latency of the embedded server beside nginx, on loopback, in one run:
// GET /health (through every layer of the API) and a 64 KiB static file, each over N kept-alive
// HTTP/1.1 connections for a fixed time.  nginx is started with a config of its own in a
// temporary folder, bound to 127.0.0.1 only, and stopped at the end.
//
//   bench_http_server [--seconds S] [--connections N] [--server-threads T] [--client-threads C]

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_client.hpp"
#include "util/malloc_arenas.hpp"
#include "server/listener.hpp"
#include "state/app_state.hpp"
#include "util/io_lanes.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "routes/routes.hpp"
#include "state/server_state.hpp"

namespace {

using namespace mirrowdale::bench;

struct Settings {
    double seconds = 5;
    int connections = 64;
    unsigned server_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
};

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    util::limit_malloc_arenas();  // as the app does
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
    auto state = state::new_app_state(dir / "data", 0);
    if (!state) return 1;
    // The server's connections on lanes of their own, one thread each; the runtime only accepts.
    util::IoLanes lanes(s.server_threads);
    util::Runtime runtime(1);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.router = routes::with_routes();
    options.connection_executors = lanes.executors();
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), state::server_state(*state), ui, std::move(options));
    lanes.start();
    runtime.start();
    auto ours = bound.get_future().get();

    auto nginx_port = free_port();
    Nginx nginx(dir / "nginx", ui, nginx_port, s.server_threads,
                "location = /health { default_type application/json; return 200 '{\"status\":\"healthy\"}'; }");
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port);

    struct Row {
        std::string target, path;
    };
    const Row rows[] = {{"/health", "/health"}, {"64 KiB static file", "/assets/file64k.bin"}};
    std::printf("%d connections, %.1f s per run, %u server threads, %u client threads\n\n", s.connections, s.seconds,
                s.server_threads, s.client_threads);
    std::printf("%-20s %-11s %12s %9s %9s %7s\n", "target", "server", "req/s", "p50 ms", "p99 ms", "errors");
    for (const auto& row : rows) {
        LoadSettings load{s.seconds, s.connections, s.client_threads};
        std::vector<std::string> paths{row.path};
        auto mine = measure_load(ours, paths, load);
        std::printf("%-20s %-11s %12.0f %9.3f %9.3f %7llu\n", row.target.c_str(), "mirrowdale", mine.rate, mine.p50_ms,
                    mine.p99_ms, static_cast<unsigned long long>(mine.errors));
        if (!have_nginx) continue;
        auto theirs = measure_load(nginx_port, paths, load);
        std::printf("%-20s %-11s %12.0f %9.3f %9.3f %7llu\n", row.target.c_str(), "nginx", theirs.rate, theirs.p50_ms,
                    theirs.p99_ms, static_cast<unsigned long long>(theirs.errors));
        std::printf("%-20s %-11s %12.2f\n", row.target.c_str(), "ratio", theirs.rate > 0 ? mine.rate / theirs.rate : 0.0);
    }
    if (!have_nginx) std::printf("\nnginx could not be started; only the embedded server was measured\n");
    runtime.stop();
    lanes.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
