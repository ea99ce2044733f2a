// The library-wide routes over a generated primary library, through the real server on a
// loopback port:
//   POST /api/library/tag-untagged over 100,000 images in 10 directories, the first call (which
//   queues every image) and a repeated one (which finds them all waiting);
//   GET /api/library/stats over 200,000 images in 20 directories, the first call after start
//   (directory databases not yet open) and warm calls.
//
//   bench_library_jobs [warm calls]
//
// Prints one row per measurement in milliseconds (warm: p50 and max).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/log.hpp"

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Directory databases 1..directories with `per_directory` images each, written straight to the
// files (no pool of the server opens them), and their watch_directories rows.
void generate(testing::RunningServer& server, int directories, int per_directory) {
    auto main = server.state()->libraries->primary()->pool.get().value();
    for (int d = 1; d <= directories; ++d) {
        (void)main->exec(fmt::format("INSERT INTO watch_directories (id, path, name, image_count) VALUES ({0}, '/bench/{0}', 'd{0}', {1})",
                                     d, per_directory));
        auto c = db::Connection::open(server.data_dir() / "directories" / fmt::format("{}.db", d)).value();
        (void)db::init_directory_schema(c);
        (void)c.exec(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
            "INSERT INTO images (filename, file_hash, rating, is_favorite) SELECT 'f' || i || '.jpg', printf('%08x%08x', {0}, i), "
            "CASE i % 3 WHEN 0 THEN 'pg' WHEN 1 THEN 'r' ELSE 'x' END, i % 10 = 0 FROM n; "
            "INSERT INTO image_files (image_id, original_path) SELECT id, '/bench/{0}/' || filename FROM images; "
            "INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images WHERE id % 5 = 0; COMMIT;",
            d, per_directory));
    }
}

double timed_call(std::uint16_t port, const std::string& method, const std::string& target) {
    const auto start = Clock::now();
    auto reply = testing::http_call(port, testing::make_call(method, target));
    const auto ms = ms_since(start);
    if (reply.status != 200) fmt::print(stderr, "{} {} answered {}: {}\n", method, target, reply.status, reply.body);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int warm_calls = argc > 1 ? std::atoi(argv[1]) : 20;
    fmt::print("{:<44} {:>10}\n", "measurement", "ms");
    {
        testing::RunningServer server;
        generate(server, 10, 10'000);
        // Images with a tag (every fifth) are not queued: 80,000 tasks.
        fmt::print("{:<44} {:>10.1f}\n", "tag-untagged, 100k images / 10 dirs, first", timed_call(server.port(), "POST", "/api/library/tag-untagged"));
        fmt::print("{:<44} {:>10.1f}\n", "tag-untagged, repeated", timed_call(server.port(), "POST", "/api/library/tag-untagged"));
    }
    {
        testing::RunningServer server;
        generate(server, 20, 10'000);
        fmt::print("{:<44} {:>10.1f}\n", "stats, 200k images / 20 dirs, cold", timed_call(server.port(), "GET", "/api/library/stats"));
        std::vector<double> warm;
        for (int i = 0; i < warm_calls; ++i) warm.push_back(timed_call(server.port(), "GET", "/api/library/stats"));
        std::sort(warm.begin(), warm.end());
        fmt::print("{:<44} {:>10.1f}\n", "stats, warm p50", warm[warm.size() / 2]);
        fmt::print("{:<44} {:>10.1f}\n", "stats, warm max", warm.back());
    }
    return 0;
}
