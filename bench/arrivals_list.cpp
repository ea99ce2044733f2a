// The image list while files arrive in a watched folder, on the real server as the application
// runs it (its watchers, task queue and connection lanes), over a library of pictures already
// imported:
//
//   bench_arrivals_list [new files, default 1000] [library pictures, default 2000] [seconds, default 6]
//                       [connections, default 16]
//
// First the list alone, then the same list while the new files are written at once into a
// watched folder, each step for the same seconds with the same connections (kept-alive HTTP/1.1,
// pages 1 to 5 of 50 in three sorts). Prints answers per second, p50 and p99 of each step, the
// ratio of the p99s, how long after the first write the last new file was listed, and the load
// average of the machine before and after (it is shared: the figures move with it). Run a Release
// build.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/startup_job.hpp"
#include "db/connection.hpp"
#include "load_client.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "util/io_lanes.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// `count` small pictures that differ from one another, from frame `first` of a pattern on.
bool make_pictures(const fs::path& dir, int count, int first) {
    fs::create_directories(dir);
    return shell(
        fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=64x48:r=25,format=yuv444p,"
                    "geq=lum='mod(X*Y+N+{0},256)':cb='mod(floor((N+{0})/256)*7+X,256)':cr='mod(Y*3+N,256)'\" "
                    "-frames:v {1} '{2}/p%05d.png' </dev/null",
                    first, count, dir.string()));
}

std::int64_t query(const fs::path& database, const std::string& sql) {
    auto connection = db::Connection::open(database);
    if (!connection) return -1;
    auto value = connection->query_int64(sql);
    return value ? *value : -1;
}

std::int64_t listed_total(std::uint16_t port) {
    auto reply = testing::http_get(port, "/api/images?per_page=1");
    auto body = util::json::parse(reply.body, nullptr, false);
    return reply.status == 200 && body.is_object() ? body.value("total", std::int64_t{-1}) : -1;
}

// Waits up to `limit` for the list to hold `total` images and the queue to be idle.
bool wait_until_settled(std::uint16_t port, const fs::path& library_db, std::int64_t total,
                        std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (listed_total(port) == total &&
            query(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) return "unknown";
    return fmt::format("{:.1f} {:.1f} {:.1f} on {} CPUs", load[0], load[1], load[2],
                       std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    util::limit_malloc_arenas();  // as the app does
    util::log::set_level(util::log::Level::Warn);
    const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int pictures = argc > 2 ? std::atoi(argv[2]) : 2000;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 6;
    const int connections = argc > 4 ? std::atoi(argv[4]) : 16;
    const auto load_before = load_average();

    testing::TempDir work("mirrowdale-bench-arrivals");
    const auto data = work.path() / "data", library = work.path() / "library", incoming = work.path() / "incoming",
               scratch = work.path() / "scratch";
    fs::create_directories(incoming);
    if (!make_pictures(library, pictures, 0) || !make_pictures(scratch, files, pictures)) {
        fmt::print(stderr, "ffmpeg failed to make the pictures\n");
        return 1;
    }
    std::vector<std::string> arriving;
    for (const auto& entry : fs::directory_iterator(scratch)) {
        std::ifstream in(entry.path(), std::ios::binary);
        arriving.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    auto state = state::new_app_state(data, 0);
    if (!state) {
        fmt::print(stderr, "{}\n", state.error());
        return 1;
    }
    util::IoLanes lanes;
    util::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    std::promise<std::uint16_t> listening;
    server::ServerOptions options;
    options.connection_executors = lanes.executors();
    options.on_listening = [&listening](std::uint16_t port) { listening.set_value(port); };
    app::start_serving(runtime.executor(), *state, std::nullopt, std::move(options));
    lanes.start();
    runtime.start();
    const auto port = listening.get_future().get();
    const auto library_db = data / "library.db";

    for (const auto& folder : {library, incoming}) {
        auto added = testing::http_call(
            port, testing::make_call("POST", "/api/directories", {{"content-type", "application/json"}},
                                     util::json{{"path", folder.string()}, {"auto_tag", false}}.dump()));
        if (added.status != 200) {
            fmt::print(stderr, "adding {}: {} {}\n", folder.string(), added.status, added.body);
            return 1;
        }
    }
    if (!wait_until_settled(port, library_db, pictures, std::chrono::seconds(300))) {
        fmt::print(stderr, "the library was not imported\n");
        return 1;
    }

    std::vector<std::string> paths;
    for (const char* sort : {"newest", "filename_asc", "random"})
        for (int page = 1; page <= 5; ++page)
            paths.push_back(fmt::format("/api/images?per_page=50&page={}&sort={}", page, sort));
    bench::LoadSettings settings;
    settings.seconds = seconds;
    settings.connections = connections;
    settings.client_threads = 2;

    const auto quiet = bench::measure_load(port, paths, settings);

    // The same list while every new file is written at once, from the end of the warm-up on.
    Clock::time_point first_write, last_listed;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        first_write = Clock::now();
        for (std::size_t n = 0; n < arriving.size(); ++n)
            std::ofstream(incoming / fmt::format("new_{:05}.png", n), std::ios::binary) << arriving[n];
    });
    const auto busy = bench::measure_load(port, paths, settings);
    writer.join();
    const bool all_in = wait_until_settled(port, library_db, pictures + files, std::chrono::seconds(300));
    last_listed = Clock::now();
    const double in_after = std::chrono::duration<double>(last_listed - first_write).count();

    fmt::print("{} library pictures, {} new files, {} connections, {:.0f} s a step\n", pictures, files, connections,
               seconds);
    fmt::print("{:>18} | {:>9} {:>9} {:>9} {:>6}\n", "step", "answers/s", "p50 ms", "p99 ms", "errors");
    for (const auto& [name, r] : {std::pair{"list alone", quiet}, std::pair{"list + arrivals", busy}})
        fmt::print("{:>18} | {:>9.0f} {:>9.2f} {:>9.2f} {:>6}\n", name, r.rate, r.p50_ms, r.p99_ms, r.errors);
    fmt::print("p99 while files arrive / alone: {:.2f} (goal: at most 2)\n",
               quiet.p99_ms > 0 ? busy.p99_ms / quiet.p99_ms : 0.0);
    if (all_in)
        fmt::print("all {} new files listed and their work done {:.1f} s after the first write\n", files, in_after);
    else
        fmt::print("the new files were not all listed within 300 s\n");
    fmt::print("load average before: {}; after: {}\n", load_before, load_average());
    std::fflush(stdout);
    // The watchers and the task queue have no stop of their own (the application ends with its
    // process too), so the process ends here, its work folder removed first (which the watchers
    // would report, file by file).
    util::log::set_level(util::log::Level::Error);
    std::error_code ignored;
    fs::remove_all(work.path(), ignored);
    std::_Exit(all_in ? 0 : 1);
}
