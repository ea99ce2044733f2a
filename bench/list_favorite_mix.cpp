// The image list and favourite toggles at once on the real server, over a generated library
// (100,000 images in 10 directories unless a folder made by bench/tools/mklib is given):
//
//   bench_list_favorite_mix [library folder, or ""] [seconds per step] [client counts]
//
// Each client keeps one HTTP/1.1 connection and sends, in a loop, three list pages (every sort,
// pages 1 to 5 of 50) for each favourite toggle of an image of any directory.  For each client
// count ("16,64,200" unless given) it prints the answers per second, p50 and p99 of the list and
// of the favourite, the errors (no answer, or a status other than 200) and the partial answers
// (a 200 list page whose total is not the library's, that is not full, or that names a directory
// it could not read).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/registry.hpp"
#include "support/fixture_library.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::vector<int> client_counts(const char* text) {
    std::vector<int> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        out.push_back(std::atoi(std::string(rest.substr(0, comma)).c_str()));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

struct Tally {
    std::vector<double> list_ms, favorite_ms;
    std::uint64_t errors = 0, partial = 0;
    std::map<std::string, std::uint64_t> error_kinds;  // "no answer", or the status and its detail
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

struct Target {
    std::int64_t image = 0;
    std::int64_t directory = 0;
};

// One client's loop until `end`; answers sent before `start` are not counted.
void drive(std::uint16_t port, int client, const std::vector<Target>& targets, const std::string& library_id,
           std::int64_t total, Clock::time_point start, Clock::time_point end, Tally& tally) {
    static const char* kSorts[] = {"newest",           "oldest",           "filename_asc",
                                   "filename_desc",    "folder_asc",       "resolution_high",
                                   "filesize_largest", "duration_longest", "random"};
    std::mt19937_64 random(static_cast<std::uint64_t>(client) * 7919 + 1);
    std::unique_ptr<testing::HttpConnection> connection;
    for (std::uint64_t n = 0; Clock::now() < end; ++n) {
        const bool favorite = n % 4 == 3;
        std::string target;
        if (favorite) {
            const auto& t = targets[random() % targets.size()];
            target =
                fmt::format("/api/images/{}/favorite?directory_id={}&library_id={}", t.image, t.directory, library_id);
        } else {
            target = fmt::format("/api/images?per_page=50&page={}&sort={}", 1 + random() % 5,
                                 kSorts[random() % std::size(kSorts)]);
        }
        const auto sent = Clock::now();
        testing::HttpReply reply;
        bool answered = true;
        try {
            if (!connection) connection = std::make_unique<testing::HttpConnection>(port);
            reply = connection->send(testing::make_call(favorite ? "POST" : "GET", target));
        } catch (const std::exception&) {
            answered = false;
            connection.reset();
        }
        const auto done = Clock::now();
        if (sent < start) continue;
        const double ms = std::chrono::duration<double, std::milli>(done - sent).count();
        (favorite ? tally.favorite_ms : tally.list_ms).push_back(ms);
        if (!answered || reply.status != 200) {
            ++tally.errors;
            ++tally.error_kinds[answered ? fmt::format("{} {}", reply.status, reply.body.substr(0, 120)) : "no answer"];
            continue;
        }
        if (favorite) continue;
        auto body = json::parse(reply.body, nullptr, false);
        if (!body.is_object() || body["total"] != total || body["images"].size() != 50 ||
            body.contains("unavailable_directories"))
            ++tally.partial;
    }
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Error);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const auto counts = client_counts(argc > 3 ? argv[3] : "16,64,200");

    testing::TempDir scratch("mirrowdale-bench-mix");
    const bool given = argc > 1 && argv[1][0] != '\0';  // "" generates one, as no argument does
    std::filesystem::path folder = given ? std::filesystem::path(argv[1]) : scratch.path() / "library";
    testing::FixtureOptions options;
    options.images = 100'000;
    options.directories = 10;
    if (!given) {
        fmt::print("Generating {} images in {} directories...\n", options.images, options.directories);
        auto made = testing::make_fixture_library(folder, options);
        if (!made) {
            fmt::print(stderr, "fixture: {}\n", made.error());
            return 1;
        }
    }
    auto opened = db::open_library(folder, "Bench");
    if (!opened) {
        fmt::print(stderr, "open: {}\n", opened.error());
        return 1;
    }
    auto library = std::make_shared<db::Library>(std::move(*opened));
    // Every client comes from 127.0.0.1, where the server would hold at most 128 of them at once;
    // the bench stands for that many users on their own addresses.
    testing::RunningServer::Setup setup;
    setup.options.max_connections_per_client = setup.options.max_connections;
    testing::RunningServer server(std::move(setup));
    server.state()->libraries = std::make_shared<db::LibraryRegistry>(library);

    // Favourite targets: images of every directory, by the fixture's own placement.
    std::vector<std::int64_t> ids = db::list_directory_db_ids(library->directory_dbs.directories_folder());
    std::sort(ids.begin(), ids.end());
    std::vector<Target> targets;
    for (std::int64_t g = 0; g < options.images && targets.size() < 2000; g += 37) {
        const int d = testing::fixture_directory_of(options.seed, g, options.directories);
        if (d < static_cast<int>(ids.size())) targets.push_back({g + 1, ids[static_cast<std::size_t>(d)]});
    }
    auto first = testing::http_get(server.port(), "/api/images?per_page=50");
    auto body = json::parse(first.body, nullptr, false);
    if (first.status != 200 || !body.is_object()) {
        fmt::print(stderr, "first page: {} {}\n", first.status, first.body.substr(0, 300));
        return 1;
    }
    const std::int64_t total = body["total"].get<std::int64_t>();
    fmt::print("library: {} listed images in {} directories; {:.0f} s per step\n", total, ids.size(), seconds);
    fmt::print("{:>7} {:>10} {:>9} {:>9} {:>9} {:>9} {:>7} {:>8}\n", "clients", "answers/s", "list p50", "list p99",
               "fav p50", "fav p99", "errors", "partial");
    for (int clients : counts) {
        std::vector<Tally> tallies(static_cast<std::size_t>(clients));
        const auto start = Clock::now() + std::chrono::seconds(1);
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(drive, server.port(), c, std::cref(targets), std::cref(library->uuid), total, start,
                                 end, std::ref(tallies[static_cast<std::size_t>(c)]));
        for (auto& t : threads) t.join();
        Tally all;
        for (auto& t : tallies) {
            all.list_ms.insert(all.list_ms.end(), t.list_ms.begin(), t.list_ms.end());
            all.favorite_ms.insert(all.favorite_ms.end(), t.favorite_ms.begin(), t.favorite_ms.end());
            all.errors += t.errors;
            all.partial += t.partial;
            for (const auto& [kind, n] : t.error_kinds) all.error_kinds[kind] += n;
        }
        // Answers that came after the end still count: a request left waiting is part of the load.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = static_cast<double>(all.list_ms.size() + all.favorite_ms.size()) / elapsed;
        fmt::print("{:>7} {:>10.0f} {:>7.1f}ms {:>7.1f}ms {:>7.1f}ms {:>7.1f}ms {:>7} {:>8}\n", clients, rate,
                   percentile(all.list_ms, 0.5), percentile(all.list_ms, 0.99), percentile(all.favorite_ms, 0.5),
                   percentile(all.favorite_ms, 0.99), all.errors, all.partial);
        for (const auto& [kind, n] : all.error_kinds) fmt::print("        {} x {}\n", n, kind);
        std::fflush(stdout);
    }
    return 0;
}
