// Requests per second of the embedded server's HTTP/1.1 answers beside nginx, on loopback, in one
// run, over N kept-alive connections for a fixed time:
//   - GET /health, through every layer of the API; nginx answers a fixed body of the same bytes;
//   - a 64 KiB file of the web interface (outside the layers);
//   - thumbnails of about 33 KB under /thumbnails, through CORS, the host guard and access
//     control; nginx serves the same files from the same folder;
//   - the same thumbnails through the thumbnail route, as the web interface asks for them (the
//     image's visibility and current hash checked against its directory's database); nginx
//     again serves the files.
// nginx is started with a configuration of its own in a temporary folder (bound to 127.0.0.1
// only, one worker per server CPU, sendfile on, access log off) and stopped at the end.
//
// With --server-cpus, this process (so the embedded server, one lane per CPU) and nginx run on
// those CPUs, one after the other; the load client runs on --client-cpus. Each row alternates
// the two servers --runs times and prints every run with its ratio, then the medians. The load
// client is wrk when it is installed (as an outside measurement would use; --client own picks
// the benchmarks' own client instead).
//
//   bench_http_server [--seconds S] [--connections N] [--runs R] [--server-cpus LIST]
//                     [--client-cpus LIST] [--server-threads T] [--client-threads C]
//                     [--thumbnail-bytes N] [--client wrk|own] [--rows health,static,thumbnail,route]

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "load_client.hpp"
#include "routes/routes.hpp"
#include "server/listener.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "state/app_state.hpp"
#include "state/server_state.hpp"
#include "util/io_lanes.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale::bench;

struct Settings {
    double seconds = 5;
    int connections = 64;
    int runs = 3;
    std::string server_cpus, client_cpus;
    unsigned server_threads = 0;  // 0: one per server CPU
    unsigned client_threads = 0;  // 0: one per client CPU (half the machine without a list)
    std::uint64_t thumbnail_bytes = 33'000;
    bool wrk = true;
    std::string rows = "health,static,thumbnail,route";  // the rows to measure, for profiling one by hand
};

constexpr int kThumbnails = 400;

unsigned cpus_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(CPU_COUNT(&set));
}

unsigned cpus_in_list(const std::string& list) {
    if (list.empty()) return 0;
    cpu_set_t before;
    ::sched_getaffinity(0, sizeof before, &before);
    unsigned count = pin_to_cpus(list) ? cpus_of_this_thread() : 0;
    ::sched_setaffinity(0, sizeof before, &before);
    return count;
}

std::string bytes_of(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A watched directory of `kThumbnails` images whose thumbnails (incompressible bytes, as a WebP's
// are) lie in the library's thumbnails folder; their paths under /thumbnails and the URLs of the
// thumbnail route for them.
bool build_thumbnails(const mirrowdale::state::AppState& state, const std::filesystem::path& media, std::uint64_t bytes,
                      std::vector<std::string>& files, std::vector<std::string>& routes) {
    using namespace mirrowdale;
    const db::Library& library = *state->libraries->primary();
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(state->data_dir / "thumbnails");
    auto conn = library.pool.get();
    if (!conn || !conn->get().exec(fmt::format(
                     "INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'bench')", media.string())))
        return false;
    auto pool = db::get_directory_db(library.directory_dbs, 1);
    if (!pool) return false;
    auto dir = pool->get();
    if (!dir || !dir->get().exec("BEGIN")) return false;
    for (int i = 1; i <= kThumbnails; ++i) {
        auto hash = services::hash_text(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i));
        auto sql = fmt::format(
            "INSERT INTO images (id, filename, file_hash) VALUES ({0}, '{1}.png', '{1}');"
            "INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES ({0}, '{2}/{1}.png', "
            "1, 'available')",
            i, hash, media.string());
        if (!dir->get().exec(sql)) return false;
        std::ofstream(services::thumbnail_path(library, hash), std::ios::binary) << bytes_of(bytes, i);
        files.push_back(fmt::format("/thumbnails/{}.webp", hash));
        routes.push_back(
            fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary&file_hash={}", i, hash));
    }
    return dir->get().exec("COMMIT").has_value();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    util::limit_malloc_arenas();  // as the app does
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--seconds")
            s.seconds = std::stod(argv[i + 1]);
        else if (flag == "--connections")
            s.connections = std::stoi(argv[i + 1]);
        else if (flag == "--runs")
            s.runs = std::max(1, std::stoi(argv[i + 1]));
        else if (flag == "--server-cpus")
            s.server_cpus = argv[i + 1];
        else if (flag == "--client-cpus")
            s.client_cpus = argv[i + 1];
        else if (flag == "--server-threads")
            s.server_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--client-threads")
            s.client_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--thumbnail-bytes")
            s.thumbnail_bytes = std::stoull(argv[i + 1]);
        else if (flag == "--client")
            s.wrk = std::string_view(argv[i + 1]) != "own";
        else if (flag == "--rows")
            s.rows = argv[i + 1];
    }
    if (s.client_threads == 0)
        s.client_threads = s.client_cpus.empty() ? std::max(2u, std::thread::hardware_concurrency() / 2)
                                                 : std::max(1u, cpus_in_list(s.client_cpus));
    // Every thread and process started from here on (the lanes, the blocking pool, nginx) runs on
    // the server's CPUs; the load client moves to its own.
    if (!pin_to_cpus(s.server_cpus)) {
        std::fprintf(stderr, "cannot run on CPUs %s\n", s.server_cpus.c_str());
        return 1;
    }
    if (s.server_threads == 0) s.server_threads = cpus_of_this_thread();
    s.wrk = s.wrk && have_wrk();
    util::log::set_level(util::log::Level::Error);

    std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);  // nginx's workers read the files too
    auto ui = dir / "ui";
    std::filesystem::create_directories(ui / "assets");
    std::ofstream(ui / "index.html") << "<html></html>";
    std::ofstream(ui / "assets" / "file64k.bin", std::ios::binary) << bytes_of(65'536, 1);

    // The embedded server, in this process, on its own runtime.
    auto state = state::new_app_state(dir / "data", 0);
    if (!state) return 1;
    std::vector<std::string> thumbnail_files, thumbnail_routes;
    if (!build_thumbnails(*state, dir / "media", s.thumbnail_bytes, thumbnail_files, thumbnail_routes)) {
        std::fprintf(stderr, "could not build the thumbnails\n");
        return 1;
    }
    // A library's thumbnails were written long before they are asked for; the route keeps no
    // copy in memory of a file changed in the last seconds, so the fresh ones settle first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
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
    Nginx nginx(
        dir / "nginx", ui, nginx_port, s.server_threads,
        fmt::format("location = /health {{ default_type application/json; return 200 '{{\"status\":\"healthy\"}}'; }}\n"
                    "    location /thumbnails/ {{ root {}; types {{ image/webp webp; }} }}",
                    (*state)->data_dir.string()));
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port);
    if (!pin_to_cpus(s.client_cpus)) return 1;  // this thread only waits for the clients from here on

    struct Row {
        std::string name, target;
        std::vector<std::string> paths, nginx_paths;
    };
    const std::string thumbnail = fmt::format("{} B thumbnail", s.thumbnail_bytes);
    const Row rows[] = {{"health", "/health", {"/health"}, {"/health"}},
                        {"static", "64 KiB static file", {"/assets/file64k.bin"}, {"/assets/file64k.bin"}},
                        {"thumbnail", thumbnail, thumbnail_files, thumbnail_files},
                        {"route", thumbnail + " route", thumbnail_routes, thumbnail_files}};
    std::printf("%d connections, %.1f s per run, %d runs, %u server threads%s%s, %u client threads (%s)%s%s\n\n",
                s.connections, s.seconds, s.runs, s.server_threads, s.server_cpus.empty() ? "" : " on CPUs ",
                s.server_cpus.c_str(), s.client_threads, s.wrk ? "wrk" : "own client",
                s.client_cpus.empty() ? "" : " on CPUs ", s.client_cpus.c_str());
    // The CPU ratio is nginx's time per answer over ours: above 1 when ours spends less.
    std::printf("%-26s %-6s %12s %12s %7s %9s %9s %9s %9s %9s %9s %7s\n", "target", "run", "mirrowdale", "nginx",
                "ratio", "p99 ours", "p99 nginx", "err ours", "err nginx", "us/req", "us nginx", "cpu");
    // Each server's CPU time per answer as well: ours is this process, whose only busy threads
    // while wrk runs are the server's; nginx is its master and workers.
    auto measure = [&](std::uint16_t port, const std::vector<std::string>& paths, bool mine) {
        std::function<double()> cpu = mine ? std::function<double()>(own_cpu_seconds)
                                           : std::function<double()>([&nginx] { return nginx.cpu_seconds(); });
        if (s.wrk)
            return measure_wrk(port, paths, dir / (mine ? "ours.lua" : "nginx.lua"),
                               WrkSettings{s.seconds, s.connections, s.client_threads, s.client_cpus, cpu});
        // Our own client runs in this process: its threads' time is taken out of ours.
        return measure_load(port, paths,
                            LoadSettings{s.seconds, s.connections, s.client_threads, s.client_cpus, cpu, mine});
    };
    for (const auto& row : rows) {
        if (("," + s.rows + ",").find("," + row.name + ",") == std::string::npos) continue;
        std::vector<double> mine_rates, their_rates, ratios, cpu_ratios;
        for (int run = 1; run <= s.runs; ++run) {
            auto mine = measure(ours, row.paths, true);
            LoadResult theirs;
            if (have_nginx) theirs = measure(nginx_port, row.nginx_paths, false);
            double ratio = theirs.rate > 0 ? mine.rate / theirs.rate : 0.0;
            mine_rates.push_back(mine.rate);
            their_rates.push_back(theirs.rate);
            ratios.push_back(ratio);
            double cpu_ratio = mine.cpu_us > 0 ? theirs.cpu_us / mine.cpu_us : 0.0;
            cpu_ratios.push_back(cpu_ratio);
            std::printf("%-26s %-6d %12.0f %12.0f %7.2f %9.3f %9.3f %9llu %9llu %9.1f %9.1f %7.2f\n",
                        row.target.c_str(), run, mine.rate, theirs.rate, ratio, mine.p99_ms, theirs.p99_ms,
                        static_cast<unsigned long long>(mine.errors), static_cast<unsigned long long>(theirs.errors),
                        mine.cpu_us, theirs.cpu_us, cpu_ratio);
            std::fflush(stdout);
        }
        std::printf("%-26s %-6s %12.0f %12.0f %7.2f %59.2f\n", row.target.c_str(), "median", median(mine_rates),
                    median(their_rates), median(ratios), median(cpu_ratios));
    }
    if (!have_nginx) std::printf("\nnginx could not be started; only the embedded server was measured\n");
    runtime.stop();
    lanes.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
