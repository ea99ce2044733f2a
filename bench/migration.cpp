// The library migration over a generated primary library of 100,000 images in 10 directories
// (each image with one file record, every fifth with a tag link), through the real server on a
// loopback port:
//   the first run (every row copied), the verification after it, and a second run (every row
//   found by its hash and skipped).
//
// The anchor, in the same run: plain SQLite copying the same rows into a fresh main database of
// the same schema and pragmas, with ATTACH and one INSERT ... SELECT per table and directory
// (images skipped by hash, file records by path, tag links by key), run before the product's
// first run and again, over the filled database, before its second run.
//
//   bench_migration [images] [directories]
//
// Prints one row per measurement (wall and CPU milliseconds, the minor page faults taken on the
// way, source rows per second) and then the ratios to the anchor, wall and CPU, one row per run.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "db/library_schema.hpp"
#include "db/pragma_customizer.hpp"
#include "services/migration/migration_state.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread), in milliseconds: on a shared machine the wall
// clock also counts the time spent waiting for a core.  With it the minor page faults, each a
// first touch of memory, which on some machines costs as much as the work done in it.
struct Usage {
    double cpu_ms = 0;
    long faults = 0;
};
Usage usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_minflt};
}

struct Timed {
    double wall = 0, cpu = 0;
    long faults = 0;
};
template <class F>
Timed timed(F&& work) {
    const Usage start = usage();
    const double wall = work();
    const Usage end = usage();
    return {wall, end.cpu_ms - start.cpu_ms, end.faults - start.faults};
}

void add_directories(db::Connection& main, int directories) {
    (void)main.exec("INSERT INTO tags (id, name) VALUES (1, 'bench')");
    for (int d = 1; d <= directories; ++d)
        (void)main.exec(
            fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({0}, '/bench/{0}', 'd{0}')", d));
}

void generate(testing::RunningServer& server, int directories, int per_directory) {
    auto main = server.state()->libraries->primary()->pool.get().value();
    add_directories(*main, directories);
    for (int d = 1; d <= directories; ++d) {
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

// Starts a full run through the route and waits for its end; milliseconds from the start call to
// the end of the running status.  The end is watched in the server's own record, every
// millisecond, rather than through the status route: polling over HTTP would either add its own
// interval to the time or its requests to the CPU measured.
double timed_run(testing::RunningServer& server) {
    const auto start = Clock::now();
    auto reply = post(server.port(), "/api/settings/migration/start", R"({"mode":"full"})");
    if (reply.status != 200) fmt::print(stderr, "start answered {}: {}\n", reply.status, reply.body);
    while (server.state()->migration->snapshot().status == services::migration::MigrationStatus::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ms = ms_since(start);
    const auto record = server.state()->migration->snapshot();
    if (record.status != services::migration::MigrationStatus::Completed || !record.errors.empty())
        fmt::print(stderr, "the run ended {} with {} errors\n", services::migration::status_text(record.status),
                   record.errors.size());
    return ms;
}

constexpr std::string_view kImageColumns =
    "filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, rating, prompt, "
    "negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, num_faces, min_detected_age, "
    "max_detected_age, detected_ages, age_detection_data, is_favorite, import_source, view_count, created_at, "
    "updated_at, file_created_at, file_modified_at";

// The anchor: the same copy as plain SQL, one directory after the other, each in one transaction.
double anchor_run(db::Connection& main, const std::filesystem::path& directories_folder, int directories) {
    const auto start = Clock::now();
    for (int d = 1; d <= directories; ++d) {
        auto ran = main.exec(fmt::format(
            "ATTACH '{1}' AS src; BEGIN;"
            "INSERT INTO images ({2}) SELECT {2} FROM src.images s "
            "WHERE NOT EXISTS (SELECT 1 FROM main.images m WHERE m.file_hash = s.file_hash);"
            "INSERT INTO image_files (image_id, original_path, file_exists, file_status, last_verified_at, "
            "watch_directory_id, created_at) SELECT m.id, f.original_path, f.file_exists, f.file_status, "
            "f.last_verified_at, {0}, f.created_at FROM src.image_files f JOIN src.images s ON s.id = f.image_id "
            "JOIN main.images m ON m.file_hash = s.file_hash "
            "WHERE NOT EXISTS (SELECT 1 FROM main.image_files e WHERE e.original_path = f.original_path);"
            "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) "
            "SELECT m.id, t.tag_id, t.confidence, t.is_manual FROM src.image_tags t "
            "JOIN src.images s ON s.id = t.image_id JOIN main.images m ON m.file_hash = s.file_hash;"
            "COMMIT; DETACH src;",
            d, (directories_folder / fmt::format("{}.db", d)).string(), kImageColumns));
        if (!ran) fmt::print(stderr, "anchor failed on directory {}: {}\n", d, ran.error());
    }
    return ms_since(start);
}

void row(std::string_view what, Timed t, int rows) {
    fmt::print("{:<52} {:>10.1f} {:>10.1f} {:>10} {:>12.0f}\n", what, t.wall, t.cpu, t.faults,
               rows / (t.wall / 1000.0));
}

void ratio_row(std::string_view what, Timed product, Timed anchor) {
    fmt::print("{:<52} {:>10.2f} {:>10.2f}\n", what, product.wall / anchor.wall, product.cpu / anchor.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int images = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int directories = argc > 2 ? std::atoi(argv[2]) : 10;
    testing::RunningServer server;
    generate(server, directories, images / directories);
    // The anchor's main database: the same schema and connection pragmas as the library's.
    testing::TempDir anchor_dir("mirrowdale-bench-migration-anchor");
    auto anchor = db::Connection::open(anchor_dir / "library.db").value();
    (void)db::pragma_customizer_on_acquire(anchor);
    (void)db::init_library_schema(anchor);
    add_directories(anchor, directories);
    const auto folder = server.data_dir() / "directories";

    fmt::print("{:<52} {:>10} {:>10} {:>10} {:>12}\n", "measurement", "ms", "cpu ms", "faults", "rows/s");
    const Timed anchor_first = timed([&] { return anchor_run(anchor, folder, directories); });
    row("anchor: ATTACH + INSERT ... SELECT, first run", anchor_first, images);
    const Timed first = timed([&] { return timed_run(server); });
    row(fmt::format("migration, {} images / {} dirs, first run", images, directories), first, images);
    const Timed verify = timed([&] {
        const auto verify_start = Clock::now();
        auto verified = post(server.port(), "/api/settings/migration/verify");
        if (util::json::parse(verified.body)["verified"] != true)
            fmt::print(stderr, "not verified: {}\n", verified.body);
        return ms_since(verify_start);
    });
    row("verify after it", verify, images);
    const Timed anchor_second = timed([&] { return anchor_run(anchor, folder, directories); });
    row("anchor: second run (all skipped)", anchor_second, images);
    const Timed second = timed([&] { return timed_run(server); });
    row("migration, second run (all skipped)", second, images);
    const auto anchor_images = anchor.query_int64("SELECT COUNT(*) FROM images").value_or(-1);
    if (anchor_images != images) fmt::print(stderr, "the anchor copied {} images, not {}\n", anchor_images, images);
    fmt::print("\n{:<52} {:>10} {:>10}\n", "ratio migration / anchor (goal: first run <= 1.50)", "wall", "cpu");
    ratio_row("ratio, first run", first, anchor_first);
    ratio_row("ratio, second run (all skipped)", second, anchor_second);
}
