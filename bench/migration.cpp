// The library migration over a generated primary library of 100,000 images in 10 directories
// (each image with one file record, every fifth with a tag link), through the real server on a
// loopback port:
//   the first run (every row copied), the verification after it, and a second run (every row
//   found by its hash and skipped).
//
//   bench_migration [images] [directories]
//
// Prints one row per measurement: milliseconds and source rows per second.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void generate(testing::RunningServer& server, int directories, int per_directory) {
    auto main = server.state()->libraries->primary()->pool.get().value();
    (void)main->exec("INSERT INTO tags (id, name) VALUES (1, 'bench')");
    for (int d = 1; d <= directories; ++d) {
        (void)main->exec(
            fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({0}, '/bench/{0}', 'd{0}')", d));
        auto c = db::Connection::open(server.data_dir() / "directories" / fmt::format("{}.db", d)).value();
        (void)db::init_directory_schema(c);
        (void)c.exec(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
            "INSERT INTO images (filename, file_hash, file_size, width, height, prompt) SELECT 'f' || i || '.jpg', "
            "printf('%08x%08x', {0}, i), 1000 + i, 640, 480, 'a prompt of some length' FROM n; "
            "INSERT INTO image_files (image_id, original_path) SELECT id, '/bench/{0}/' || filename FROM images; "
            "INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images WHERE id % 5 = 0; COMMIT;",
            d, per_directory));
    }
}

testing::HttpReply post(std::uint16_t port, const std::string& target, const std::string& body = "{}") {
    return testing::http_call(port, testing::make_call("POST", target, {{"content-type", "application/json"}}, body));
}

// Starts a full run and waits for its end; milliseconds from the start call to the completed status.
double timed_run(std::uint16_t port) {
    const auto start = Clock::now();
    auto reply = post(port, "/api/settings/migration/start", R"({"mode":"full"})");
    if (reply.status != 200) fmt::print(stderr, "start answered {}: {}\n", reply.status, reply.body);
    while (true) {
        auto status = util::json::parse(testing::http_get(port, "/api/settings/migration/status").body);
        if (status["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ms_since(start);
}

void row(std::string_view what, double ms, int rows) {
    fmt::print("{:<44} {:>10.1f} {:>12.0f}\n", what, ms, rows / (ms / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int images = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int directories = argc > 2 ? std::atoi(argv[2]) : 10;
    testing::RunningServer server;
    generate(server, directories, images / directories);
    fmt::print("{:<44} {:>10} {:>12}\n", "measurement", "ms", "rows/s");
    row(fmt::format("migration, {} images / {} dirs, first run", images, directories), timed_run(server.port()),
        images);
    const auto verify_start = Clock::now();
    auto verified = post(server.port(), "/api/settings/migration/verify");
    row("verify after it", ms_since(verify_start), images);
    if (util::json::parse(verified.body)["verified"] != true) fmt::print(stderr, "not verified: {}\n", verified.body);
    row("migration, second run (all skipped)", timed_run(server.port()), images);
}
