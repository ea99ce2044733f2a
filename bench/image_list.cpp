// Latency of the image list over generated libraries (bench/tools/mklib), beside its floor: the
// per-directory SQL of the same page (count, then the first offset + per_page rows of each
// directory) run directly, one directory after the other.
//
//   bench_image_list [--http] [--client-cpus LIST] <library folder> [iterations] [pages] [page sizes]
//                    [sorts] [concurrencies] [filters]
//
// With --http the list is asked of the real server on a loopback port in this process, over
// kept-alive HTTP/1.1 connections (what a user waits for, the JSON written and sent included);
// without, of the search function itself. --client-cpus pins the client threads (say "12,13")
// away from the cores that the process was started on (taskset), where the server and the floor
// run in turn.
//
// The lists are comma-separated ("1,100", "50", "newest,random", "1,16") and narrow the matrix,
// which is every page of 1, 10, 100 and the largest page there is ("max", far past the end: it
// must cost the counts alone, never a walk) at 50 and 400 per page, three sorts, concurrency 1
// and 16 and three tag filters ("none", "1tag", "3tags").
//
// Each of `concurrency` clients asks for the page `iterations` times (one client warms up first
// when alone). Prints one row per page, page size, sort, tag filter and concurrency: p50, p95 and
// p99 of the list, the errors (a failed answer, one that names a directory it could not read, or
// a total other than the first answer's), p50 of the floor and the ratio of the list's p50 to it,
// the total, and the process's CPU time per answer (every thread's: on a shared machine it moves
// far less than the latencies; over HTTP it takes in the clients' parsing too); then the peak
// resident set size and the memory the image list keeps its stored orders in.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/registry.hpp"
#include "load_client.hpp"
#include "routes/images/list/list.hpp"
#include "services/image_search/kept_orders.hpp"
#include "services/image_search/sql.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"

namespace {

using namespace mirrowdale;
using namespace mirrowdale::routes::images;
using namespace mirrowdale::services::image_search;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        out.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

template <class T>
std::vector<T> numbers_or(int argc, char** argv, int index, std::vector<T> fallback) {
    if (argc <= index) return fallback;
    std::vector<T> out;
    for (const auto& word : split_list(argv[index])) out.push_back(static_cast<T>(std::atoll(word.c_str())));
    return out;
}

// CPU time of the whole process so far (every thread), in milliseconds.
double process_cpu_ms() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The directory SQL of one page, run straight on each directory's database.
double floor_once(const db::Library& lib, const ImageListFilter& f, std::int64_t window) {
    const auto start = Clock::now();
    auto lc = lib.pool.get();
    auto tags = resolve_filter_tags(lc->get(), f);
    for (auto id : db::list_directory_db_ids(lib.directory_dbs.directories_folder())) {
        auto pool = lib.directory_dbs.get(id);
        auto c = pool->get();
        auto conditions = directory_conditions(f, *tags);
        if (!conditions) continue;
        auto count = c->get().prepare(count_sql(*conditions));
        (void)bind_list_params(*count, conditions->params);
        (void)count->step();
        auto page = c->get().prepare(page_sql(kDirectoryRowColumns, *conditions, order_by_clause(f.sort)));
        const std::int64_t extra[] = {window, 0};
        (void)bind_list_params(*page, conditions->params, extra);
        while (true) {
            auto more = page->step();
            if (!more || !*more) break;
        }
    }
    return ms_since(start);
}

// The target of one page over HTTP.
std::string list_target(const ImageListFilter& f, std::int64_t page, std::int64_t per_page) {
    std::string target = fmt::format("/api/images?page={}&per_page={}&sort={}", page, per_page, f.sort);
    for (std::size_t i = 0; i < f.tags.size(); ++i) target += fmt::format("{}{}", i ? "," : "&tags=", f.tags[i]);
    return target;
}

// One answer over HTTP: its total, or nothing for a failure or a partial answer.
std::optional<std::int64_t> http_total(std::unique_ptr<testing::HttpConnection>& connection, std::uint16_t port,
                                       const std::string& target) {
    try {
        if (!connection) connection = std::make_unique<testing::HttpConnection>(port);
        auto reply = connection->send(testing::make_call("GET", target));
        if (reply.status != 200) return std::nullopt;
        auto body = nlohmann::json::parse(reply.body, nullptr, false);
        if (!body.is_object() || body.contains("unavailable_directories") || !body["total"].is_number_integer())
            return std::nullopt;
        return body["total"].get<std::int64_t>();
    } catch (const std::exception&) {
        connection.reset();
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    util::limit_malloc_arenas();  // as the app does
    bool over_http = false;
    std::string client_cpus;
    {
        // Flags first, then the positional arguments as they were.
        std::vector<char*> rest{argv[0]};
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--http")
                over_http = true;
            else if (arg == "--client-cpus" && i + 1 < argc)
                client_cpus = argv[++i];
            else
                rest.push_back(argv[i]);
        }
        for (std::size_t i = 0; i < rest.size(); ++i) argv[i] = rest[i];
        argc = static_cast<int>(rest.size());
    }
    if (argc < 2) {
        fmt::print(stderr,
                   "usage: bench_image_list [--http] [--client-cpus LIST] <library folder> [iterations] [pages] "
                   "[page sizes] [sorts] [concurrencies] [filters]\n");
        return 2;
    }
    util::log::set_level(util::log::Level::Warn);
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 9;
    constexpr std::int64_t kLargestPage = std::numeric_limits<std::int64_t>::max();
    const auto pages = numbers_or<std::int64_t>(argc, argv, 3, {1, 10, 100, kLargestPage});
    const auto page_sizes = numbers_or<std::int64_t>(argc, argv, 4, {50, 400});
    const auto sorts = argc > 5 ? split_list(argv[5]) : std::vector<std::string>{"newest", "filename_asc", "random"};
    const auto concurrencies = numbers_or<int>(argc, argv, 6, {1, 16});
    auto opened = db::open_library(argv[1], "Bench");
    if (!opened) {
        fmt::print(stderr, "{}\n", opened.error());
        return 1;
    }
    auto lib = std::make_shared<db::Library>(std::move(*opened));
    auto inner = std::make_shared<state::AppStateInner>();
    inner->libraries = std::make_shared<db::LibraryRegistry>(lib);
    state::AppState state(inner);
    const auto host = boost::asio::ip::make_address("127.0.0.1");
    std::optional<testing::RunningServer> server;
    if (over_http) {
        // Every client comes from 127.0.0.1; the bench stands for that many users.
        testing::RunningServer::Setup setup;
        setup.options.max_connections_per_client = setup.options.max_connections;
        server.emplace(std::move(setup));
        server->state()->libraries = inner->libraries;
    }
    fmt::print("list asked {}; clients on CPUs {}\n", over_http ? "over HTTP/1.1 of the server" : "of the search",
               client_cpus.empty() ? std::string("anywhere") : client_cpus);

    struct TagFilter {
        const char* name;
        const char* label;
        std::vector<std::string> tags;
    };
    const TagFilter all_filters[] = {{"none", "none", {}},
                                     {"1tag", "1 tag", {"tag_0001"}},
                                     {"3tags", "3 tags", {"tag_0001", "tag_0002", "tag_0003"}}};
    const auto filter_names = argc > 7 ? split_list(argv[7]) : std::vector<std::string>{"none", "1tag", "3tags"};
    std::vector<TagFilter> filters;
    for (const auto& tf : all_filters)
        if (std::find(filter_names.begin(), filter_names.end(), tf.name) != filter_names.end()) filters.push_back(tf);
    fmt::print("{:>5} {:>8} {:>13} {:>7} {:>4} | {:>9} {:>9} {:>9} {:>6} | {:>9} {:>6} | {:>8} {:>7}\n", "page",
               "per_page", "sort", "filter", "conc", "p50 ms", "p95 ms", "p99 ms", "errors", "floor ms", "ratio",
               "total", "cpu ms");
    for (std::int64_t page : pages) {
        for (std::int64_t per_page : page_sizes) {
            for (const auto& sort : sorts) {
                for (const auto& tf : filters) {
                    ImageListFilter f;
                    f.sort = sort;
                    f.tags = tf.tags;
                    const Page at{page_offset(page, per_page), per_page};
                    std::vector<double> floors;
                    // Past the end the floor is the walk the list no longer makes; its ratio shows what it saves.
                    const std::int64_t window =
                        at.offset > kLargestPage - per_page ? kLargestPage : at.offset + per_page;
                    for (int i = 0; i < std::max(1, iterations / 3); ++i) floors.push_back(floor_once(*lib, f, window));
                    const double floor = percentile(floors, 0.5);
                    for (int concurrency : concurrencies) {
                        std::vector<double> samples;
                        std::mutex m;
                        std::optional<std::int64_t> total;
                        int errors = 0;
                        const std::string target = list_target(f, page, per_page);
                        auto worker = [&](int n) {
                            bench::pin_to_cpus(client_cpus);
                            std::unique_ptr<testing::HttpConnection> connection;
                            for (int i = 0; i < n; ++i) {
                                const auto start = Clock::now();
                                std::optional<std::int64_t> answer;
                                if (server) {
                                    answer = http_total(connection, server->port(), target);
                                } else {
                                    auto r = collect_image_page(state, host, std::nullopt, std::nullopt, f, at);
                                    if (r && r->unavailable.empty()) answer = r->total;
                                }
                                const double t = ms_since(start);
                                std::lock_guard lock(m);
                                samples.push_back(t);
                                if (!answer || (total && *total != *answer))
                                    ++errors;
                                else if (!total)
                                    total = *answer;
                            }
                        };
                        double cpu_start = 0;
                        // The clients run on threads of their own, which pin themselves away from the server.
                        auto alone = [&](int n) { std::thread(worker, n).join(); };
                        if (concurrency == 1) {
                            alone(1);  // warm
                            samples.clear();
                            cpu_start = process_cpu_ms();
                            alone(iterations);
                        } else {
                            std::vector<std::thread> threads;
                            cpu_start = process_cpu_ms();
                            for (int t = 0; t < concurrency; ++t) threads.emplace_back(worker, iterations);
                            for (auto& t : threads) t.join();
                        }
                        const double cpu = (process_cpu_ms() - cpu_start) / static_cast<double>(samples.size());
                        const double p50 = percentile(samples, 0.5);
                        fmt::print(
                            "{:>5} {:>8} {:>13} {:>7} {:>4} | {:>9.1f} {:>9.1f} {:>9.1f} {:>6} | {:>9.1f} {:>6.2f} | "
                            "{:>8} {:>7.2f}\n",
                            page == kLargestPage ? std::string("max") : std::to_string(page), per_page, sort, tf.label,
                            concurrency, p50, percentile(samples, 0.95), percentile(samples, 0.99), errors, floor,
                            p50 / floor, total.value_or(-1), cpu);
                        std::fflush(stdout);
                    }
                }
            }
        }
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak RSS: {:.1f} MB; orders kept between requests: {:.1f} MB\n",
               static_cast<double>(usage.ru_maxrss) / 1024.0,
               static_cast<double>(KeptOrders::shared().bytes()) / (1024.0 * 1024.0));
    return 0;
}
