// Latency of the image list over generated libraries (bench/tools/mklib), beside its floor: the
// per-directory SQL of the same page (count, then the first offset + per_page rows of each
// directory) run directly, one directory after the other.
//
//   bench_image_list <library folder> [iterations] [pages] [page sizes] [sorts] [concurrencies] [filters]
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
// far less than the latencies); then the peak resident set size.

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

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/registry.hpp"
#include "routes/images/list/list.hpp"
#include "services/image_search/sql.hpp"
#include "state/app_state.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    util::limit_malloc_arenas();  // as the app does
    if (argc < 2) {
        fmt::print(stderr,
                   "usage: bench_image_list <library folder> [iterations] [pages] [page sizes] [sorts] [concurrencies] "
                   "[filters]\n");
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
                    f.limit = per_page;
                    f.offset = page_offset(page, per_page);
                    std::vector<double> floors;
                    // Past the end the floor is the walk the list no longer makes; its ratio shows what it saves.
                    const std::int64_t window = f.offset > kLargestPage - per_page ? kLargestPage : f.offset + per_page;
                    for (int i = 0; i < std::max(1, iterations / 3); ++i) floors.push_back(floor_once(*lib, f, window));
                    const double floor = percentile(floors, 0.5);
                    for (int concurrency : concurrencies) {
                        std::vector<double> samples;
                        std::mutex m;
                        std::optional<std::int64_t> total;
                        int errors = 0;
                        auto worker = [&](int n) {
                            for (int i = 0; i < n; ++i) {
                                const auto start = Clock::now();
                                auto r = collect_image_page(state, host, std::nullopt, std::nullopt, f, f.offset, per_page);
                                const double t = ms_since(start);
                                std::lock_guard lock(m);
                                samples.push_back(t);
                                if (!r || !r->unavailable.empty() || (total && *total != r->total))
                                    ++errors;
                                else if (!total)
                                    total = r->total;
                            }
                        };
                        double cpu_start = 0;
                        if (concurrency == 1) {
                            worker(1);  // warm
                            samples.clear();
                            cpu_start = process_cpu_ms();
                            worker(iterations);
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
    fmt::print("peak RSS: {:.1f} MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
