// Thumbnail requests per second of the embedded server beside nginx, on loopback, in one run: a
// page of 400 thumbnails fetched through the thumbnail route (access control, visibility, the
// version check against the directory database, the file streamed from disk) over 16 and 64
// kept-alive HTTP/1.1 connections, each connection walking the page from its own place, then
// over 64 HTTP/2 connections (prior knowledge) with 1 and 10 streams in flight on each, driven by
// h2load. nginx serves the same files straight from the thumbnails folder, with a configuration
// of its own in a temporary folder, bound to 127.0.0.1 only, and is stopped at the end.
//
// The HTTP/2 rows carry each server's CPU time per answer as well (ours: this process, whose
// only busy threads then are the server's; nginx: its master and workers), which a machine
// shared with other work disturbs far less than the rates. Their ratio row is nginx's time over
// ours: above 1 when ours spends less.
//
// With --server-cpus and --client-cpus, the server (ours and nginx alike) and the load clients
// run on disjoint CPU lists, so neither takes the other's cores.
//
// The thumbnails are real ones, made by the import's own thumbnail step from a test picture
// whose detail (added noise) is tuned until the WebP comes out near --thumbnail-bytes: 30 KiB by
// default, a photograph's thumbnail; 0 gives the plain test picture's small one (3.6 KB).
//
//   bench_thumbnail_serving [--seconds S] [--server-threads T] [--client-threads C]
//                           [--server-cpus LIST] [--client-cpus LIST] [--hold S]
//                           [--thumbnail-bytes N]
//
// --hold S keeps both servers up for S seconds before measuring, with their URL lists written
// beside them, for profiling by hand.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/directory_db.hpp"
#include "load_client.hpp"
#include "routes/routes.hpp"
#include "server/listener.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "services/media/thumbnails.hpp"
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
    unsigned server_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::string server_cpus, client_cpus;
    double hold_seconds = 0;
    std::uint64_t thumbnail_bytes = 30 * 1024;
};

constexpr int kPage = 400;

// The thumbnail of the test picture with noise over the top `percent` of its height, written to
// `sample`; its size in bytes, or nothing when it could not be made. The WebP grows about with
// the noisy share, where a stronger or blurred noise over all of it jumps past thumbnail sizes.
std::optional<std::uint64_t> make_sample(const std::filesystem::path& media, const std::filesystem::path& sample,
                                         int percent) {
    auto picture = media / "source.png";
    std::string cmd =
        fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=800x600 {} -frames:v 1 '{}' </dev/null",
                    percent > 0 ? fmt::format("-filter_complex 'split[a][b];[b]noise=alls=20:allf=u,crop=800:{}:0:0[n];"
                                              "[a][n]overlay'",
                                              percent * 6)
                                : std::string(),
                    picture.string());
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    if (!mirrowdale::services::generate_image_thumbnail(picture, sample, mirrowdale::services::kImportThumbnailSize))
        return std::nullopt;
    std::error_code ec;
    auto size = std::filesystem::file_size(sample, ec);
    if (ec) return std::nullopt;
    return size;
}

// A thumbnail as near `target` bytes as whole percents of noise allow: more noise, a larger WebP,
// so the share is halved in on. Its size, or nothing.
std::optional<std::uint64_t> make_sample_near(const std::filesystem::path& media, const std::filesystem::path& sample,
                                              std::uint64_t target) {
    auto plain = make_sample(media, sample, 0);
    if (!plain || *plain >= target) return plain;
    int low = 0, high = 100;
    std::uint64_t low_size = *plain;
    auto high_size = make_sample(media, sample, high);
    if (!high_size || *high_size <= target) return high_size;  // the most noise falls short: as near as it gets
    while (high - low > 1) {
        int mid = (low + high) / 2;
        auto size = make_sample(media, sample, mid);
        if (!size) return std::nullopt;
        if (*size > target)
            high = mid, high_size = size;
        else
            low = mid, low_size = *size;
    }
    int best = target - low_size <= *high_size - target ? low : high;
    return make_sample(media, sample, best);
}

// A watched directory of 400 images whose thumbnails (of about `thumbnail_bytes` each) are on
// disk; answers the route's URLs and the thumbnail file names, and the thumbnails' size.
bool build_page(const mirrowdale::state::AppState& state, const std::filesystem::path& media,
                std::uint64_t thumbnail_bytes, std::vector<std::string>& routes, std::vector<std::string>& files,
                std::uint64_t& made_bytes) {
    using namespace mirrowdale;
    const db::Library& library = *state->libraries->primary();
    std::filesystem::create_directories(media);
    auto conn = library.pool.get();
    if (!conn) return false;
    if (!conn->get().exec(
            fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'bench')", media.string())))
        return false;
    auto pool = db::get_directory_db(library.directory_dbs, 1);
    if (!pool) return false;
    auto dir = pool->get();
    if (!dir) return false;
    auto sample = media / "sample.webp";
    auto size = make_sample_near(media, sample, thumbnail_bytes);
    if (!size) return false;
    made_bytes = *size;
    (void)dir->get().exec("BEGIN");
    for (int i = 1; i <= kPage; ++i) {
        auto hash = services::hash_text(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i));
        auto sql = fmt::format(
            "INSERT INTO images (id, filename, file_hash) VALUES ({0}, '{1}.png', '{1}');"
            "INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES ({0}, '{2}/{1}.png', "
            "1, 'available')",
            i, hash, media.string());
        if (!dir->get().exec(sql)) return false;
        std::filesystem::copy_file(sample, services::thumbnail_path(library, hash));
        routes.push_back(
            fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary&file_hash={}", i, hash));
        files.push_back(fmt::format("/thumbnails/{}.webp", hash));
    }
    return dir->get().exec("COMMIT").has_value();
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
        else if (flag == "--server-threads")
            s.server_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--client-threads")
            s.client_threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
        else if (flag == "--server-cpus")
            s.server_cpus = argv[i + 1];
        else if (flag == "--client-cpus")
            s.client_cpus = argv[i + 1];
        else if (flag == "--hold")
            s.hold_seconds = std::stod(argv[i + 1]);
        else if (flag == "--thumbnail-bytes")
            s.thumbnail_bytes = std::stoull(argv[i + 1]);
    }
    // Every thread and process started from here on (the lanes, the blocking pool, nginx) runs
    // on the server's CPUs; the load clients move to theirs.
    if (!pin_to_cpus(s.server_cpus)) {
        std::fprintf(stderr, "cannot run on CPUs %s\n", s.server_cpus.c_str());
        return 1;
    }
    util::log::set_level(util::log::Level::Error);

    std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);  // nginx's workers read the files too

    auto state = state::new_app_state(dir / "data", 0);
    if (!state) return 1;
    std::vector<std::string> routes, files;
    std::uint64_t thumbnail_bytes = 0;
    if (!build_page(*state, dir / "media", s.thumbnail_bytes, routes, files, thumbnail_bytes)) {
        std::fprintf(stderr, "could not build the page of thumbnails\n");
        return 1;
    }
    // A library's thumbnails were written long before they are asked for; the server keeps no
    // copy in memory of a file changed in the last seconds, so the fresh copies settle first.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // The server's connections on lanes of their own, one thread each; the runtime only accepts.
    util::IoLanes lanes(s.server_threads);
    util::Runtime runtime(1);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.router = routes::with_routes();
    options.connection_executors = lanes.executors();
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), state::server_state(*state), std::nullopt, std::move(options));
    lanes.start();
    runtime.start();
    auto ours = bound.get_future().get();

    auto nginx_port = free_port();
    auto nginx_h2_port = free_port();
    Nginx nginx(dir / "nginx", dir / "data", nginx_port, s.server_threads,
                "location /thumbnails/ { types { image/webp webp; } "
                "add_header cache-control 'private, max-age=31536000, immutable'; }",
                nginx_h2_port);
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port) && wait_until_answering(nginx_h2_port);
    if (s.hold_seconds > 0) {
        // For profiling by hand: the URL lists of both servers, then both serve for a while.
        std::ofstream(dir / "ours.txt") << fmt::format("{}", fmt::join(routes, "\n")) << "\n";
        std::ofstream(dir / "nginx.txt") << fmt::format("{}", fmt::join(files, "\n")) << "\n";
        std::printf("ours on 127.0.0.1:%u (paths in %s), nginx on %u and h2c %u (paths in %s); serving %.0f s\n", ours,
                    (dir / "ours.txt").c_str(), nginx_port, nginx_h2_port, (dir / "nginx.txt").c_str(), s.hold_seconds);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(s.hold_seconds));
    }

    std::printf("%d thumbnails of %llu bytes, %.1f s per run, %u server threads, %u client threads", kPage,
                static_cast<unsigned long long>(thumbnail_bytes), s.seconds, s.server_threads, s.client_threads);
    if (!s.server_cpus.empty() || !s.client_cpus.empty())
        std::printf(", server on CPUs %s, clients on CPUs %s", s.server_cpus.c_str(), s.client_cpus.c_str());
    std::printf("\n\n");
    // The HTTP/1.1 rows carry each server's CPU time per answer too: ours is this process less
    // the load client's threads.
    std::printf("%-12s %-11s %12s %9s %9s %7s %12s\n", "connections", "server", "req/s", "p50 ms", "p99 ms", "errors",
                "cpu us/req");
    for (int connections : {16, 64}) {
        LoadSettings load{s.seconds, connections, s.client_threads, s.client_cpus, own_cpu_seconds, true};
        auto mine = measure_load(ours, routes, load);
        std::printf("%-12d %-11s %12.0f %9.3f %9.3f %7llu %12.1f\n", connections, "mirrowdale", mine.rate, mine.p50_ms,
                    mine.p99_ms, static_cast<unsigned long long>(mine.errors), mine.cpu_us);
        if (!have_nginx) continue;
        load.server_cpu = [&nginx] { return nginx.cpu_seconds(); };
        load.server_in_this_process = false;
        auto theirs = measure_load(nginx_port, files, load);
        std::printf("%-12d %-11s %12.0f %9.3f %9.3f %7llu %12.1f\n", connections, "nginx", theirs.rate, theirs.p50_ms,
                    theirs.p99_ms, static_cast<unsigned long long>(theirs.errors), theirs.cpu_us);
        std::printf("%-12d %-11s %12.2f %9s %9s %7s %12.2f\n", connections, "ratio",
                    theirs.rate > 0 ? mine.rate / theirs.rate : 0.0, "", "", "",
                    mine.cpu_us > 0 ? theirs.cpu_us / mine.cpu_us : 0.0);
    }
    std::printf("\n%-12s %-8s %-11s %12s %7s %12s\n", "h2c conns", "streams", "server", "req/s", "errors",
                "cpu us/req");
    const pid_t self = ::getpid();
    for (int streams : {1, 10}) {
        H2Settings load{s.seconds, 64, streams, s.client_threads, s.client_cpus, {}};
        // While h2load runs, the only busy threads of this process are the server's.
        load.server_cpu = [self] { return process_cpu_seconds(self); };
        auto mine = measure_h2load(ours, routes, dir / "h2-ours.txt", load);
        std::printf("%-12d %-8d %-11s %12.0f %7llu %12.1f\n", load.connections, streams, "mirrowdale", mine.rate,
                    static_cast<unsigned long long>(mine.errors), mine.cpu_us);
        if (!have_nginx) continue;
        load.server_cpu = [&nginx] { return nginx.cpu_seconds(); };
        auto theirs = measure_h2load(nginx_h2_port, files, dir / "h2-nginx.txt", load);
        std::printf("%-12d %-8d %-11s %12.0f %7llu %12.1f\n", load.connections, streams, "nginx", theirs.rate,
                    static_cast<unsigned long long>(theirs.errors), theirs.cpu_us);
        std::printf("%-12d %-8d %-11s %12.2f %7s %12.2f\n", load.connections, streams, "ratio",
                    theirs.rate > 0 ? mine.rate / theirs.rate : 0.0, "",
                    mine.cpu_us > 0 ? theirs.cpu_us / mine.cpu_us : 0.0);
    }
    if (!have_nginx) std::printf("\nnginx could not be started; only the embedded server was measured\n");
    runtime.stop();
    lanes.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
