// An image adjustment as the user waits for it: POST /api/images/{id}/adjust of a 6000×4000 JPEG
// in a real library, over HTTP on the real server in this process (the route's checks, the
// journal, the new file written and synced, the row, the thumbnail, the swap and the commit),
// beside `vips linear` brightening the same picture by the same factor (v × 1.1) and saving it
// at the same quality, in turn, in one run.
//
// The image is imported by the real importer first. Each round adjusts the file the previous
// round left (the answer's hash is the next request's expected hash), alternating +10 and −10 so
// the picture stays a photograph's; the anchor reads that same file. Program and anchor take
// turns going first, and the table ends with the medians and their ratio. Pin the whole run
// (server, request and anchor) to the same cores with taskset:
//   bench_adjust_route [--rounds N, default 5] [--data DIR, default a temporary folder]
// The source picture is made once in DIR (source.jpg) and reused on later runs; the library is
// made anew in DIR for every run and removed at its end.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/directory_db.hpp"
#include "routes/routes.hpp"
#include "server/listener.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "services/media/image_decoding.hpp"
#include "state/app_state.hpp"
#include "state/server_state.hpp"
#include "support/http_client.hpp"
#include "util/io_lanes.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_adjust_route: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The picture of the pipeline benchmark: a test pattern with film grain, about 8 MB at this quality.
fs::path source_picture(const fs::path& data) {
    auto source = data / "source.jpg";
    if (fs::exists(source)) return source;
    auto made = data / ".source.jpg";
    auto command = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=6000x4000,noise=alls=12:allf=t' -frames:v 1 -q:v 3 "
        "'{}' </dev/null",
        made.string());
    if (std::system(command.c_str()) != 0) fail("ffmpeg could not make the source picture");
    fs::rename(made, source);
    return source;
}

// A watched directory (id 1) of the primary library holding `picture` under `photos`, imported
// fully (hashes, row, thumbnail); answers the image id and its content hash.
std::pair<std::int64_t, std::string> import_picture(const state::AppState& state, const fs::path& photos,
                                                    const fs::path& picture) {
    const db::Library& library = *state->libraries->primary();
    auto conn = library.pool.get();
    if (!conn) fail("pool: " + conn.error());
    if (!conn->get().exec(
            fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, '{}', 'photos')", photos.string())))
        fail("cannot add the directory");
    if (auto pool = db::get_directory_db(library.directory_dbs, 1); !pool) fail("directory database: " + pool.error());
    services::ImportContext context{*state->events};
    auto outcome = services::import_file(context, library, picture.string(), 1, false);
    if (!outcome || !outcome->image_id) fail("the picture was not imported");
    auto dir = db::get_directory_db(library.directory_dbs, 1);
    auto dconn = (*dir).get();
    if (!dconn) fail("directory connection");
    auto st = dconn->get().prepare("SELECT file_hash FROM images WHERE id = ?1");
    if (!st || !st->bind(1, *outcome->image_id) || !st->step().value_or(false)) fail("no row for the picture");
    return {*outcome->image_id, st->column_string(0)};
}

// One adjustment through the route; answers the new content hash.
std::string adjust(std::uint16_t port, std::int64_t image, int brightness, const std::string& expected) {
    nlohmann::json body{{"brightness", brightness}, {"expected_file_hash", expected}};
    auto reply = testing::http_call(
        port, testing::make_call("POST", fmt::format("/api/images/{}/adjust?library_id=primary&directory_id=1", image),
                                 {{"content-type", "application/json"}}, body.dump()));
    if (reply.status != 200) fail(fmt::format("adjust answered {}: {}", reply.status, reply.body));
    auto answer = nlohmann::json::parse(reply.body);
    return answer.at("file_hash").get<std::string>();
}

// The anchor: the image library's command brightening the same file by the same factor and saving
// it at the same quality, without metadata.
void vips_linear(const fs::path& picture, const fs::path& out) {
    auto command = fmt::format("vips linear '{}' '{}[Q=75,strip]' 1.1 0 --uchar", picture.string(), out.string());
    if (std::system(command.c_str()) != 0) fail("vips linear failed");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    util::limit_malloc_arenas();  // as the app does
    int rounds = 5;
    fs::path data;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--data")
            data = argv[i + 1];
    }
    const bool own_data = data.empty();
    if (own_data) data = fs::temp_directory_path() / fmt::format("mirrowdale-bench-adjust-{}", ::getpid());
    fs::create_directories(data);
    util::log::set_level(util::log::Level::Error);
    (void)services::ensure_image_library();

    const auto source = source_picture(data);
    const auto run = data / fmt::format("run-{}", ::getpid());
    const auto photos = run / "photos";
    fs::create_directories(photos);
    const auto picture = photos / "photo.jpg";
    fs::copy_file(source, picture);

    auto state = state::new_app_state(run / "library", 0);
    if (!state) fail("state: " + state.error());
    auto [image, hash] = import_picture(*state, photos, picture);

    util::IoLanes lanes(2);
    util::Runtime runtime(1);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.router = routes::with_routes();
    options.connection_executors = lanes.executors();
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), state::server_state(*state), std::nullopt, std::move(options));
    lanes.start();
    runtime.start();
    const auto port = bound.get_future().get();

    // One of each first: the page cache, the pools and the image library's first use are not
    // what a user waits for on every adjustment.
    hash = adjust(port, image, 10, hash);
    vips_linear(picture, run / "anchor.jpg");

    std::printf("6000x4000 JPEG (%.1f MB), %d rounds, %ld CPUs\n", static_cast<double>(fs::file_size(picture)) / 1e6,
                rounds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-6s %14s %20s %8s\n", "round", "adjust route ms", "vips linear+save ms", "ratio");
    std::vector<double> ours, anchors, ratios;
    for (int round = 1; round <= rounds; ++round) {
        const int brightness = round % 2 ? -10 : 10;
        double mine = 0, theirs = 0;
        auto time_ours = [&] {
            auto start = Clock::now();
            hash = adjust(port, image, brightness, hash);
            mine = ms_since(start);
        };
        auto time_anchor = [&] {
            auto start = Clock::now();
            vips_linear(picture, run / "anchor.jpg");
            theirs = ms_since(start);
        };
        if (round % 2) {
            time_ours();
            time_anchor();
        } else {
            time_anchor();
            time_ours();
        }
        ours.push_back(mine);
        anchors.push_back(theirs);
        ratios.push_back(mine / theirs);
        std::printf("%-6d %14.1f %20.1f %8.2f\n", round, mine, theirs, mine / theirs);
    }
    const double program = median(ours), anchor = median(anchors);
    // The rounds' own ratios as well: each pairs two runs a moment apart, which a machine busy with
    // other work disturbs less than it does the two medians.
    std::printf("median program %.1f ms, anchor %.1f ms, ratio %.2f (median of the rounds' ratios %.2f)\n", program,
                anchor, program / anchor, median(ratios));
    // Two builds whose adjustments give the same bytes end on the same file and thumbnail after as
    // many rounds: the hashes of their whole contents tell.
    const auto thumbnail = services::thumbnail_path(*(*state)->libraries->primary(), hash);
    std::printf("after %d adjustments: file %s, thumbnail %s\n", rounds + 1,
                services::full_file_hash(picture).value_or("unreadable").c_str(),
                services::full_file_hash(thumbnail).value_or("missing").c_str());

    runtime.stop();
    lanes.stop();
    std::error_code ec;
    fs::remove_all(own_data ? data : run, ec);
    return 0;
}
