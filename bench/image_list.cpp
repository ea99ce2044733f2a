// Latency of the image list over generated libraries (bench/tools/mklib), beside its floor: the
// per-directory SQL of the same page (count, then the first offset + per_page rows of each
// directory) run directly, one directory after the other.
//
//   bench_image_list <library folder> [iterations] [pages] [page sizes] [sorts] [concurrencies]
//
// The lists are comma-separated ("1,100", "50", "newest,random", "1,16") and narrow the matrix,
// which is every page of 1, 10, 100 and the largest page there is ("max", far past the end: it
// must cost the counts alone, never a walk) at 50 and 400 per page, three sorts and concurrency 1
// and 16.
//
// Prints one row per page, page size, sort, tag filter and concurrency: p50 and p95 of the list,
// p50 of the floor and their ratio; then the peak resident set size.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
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
        fmt::print(stderr, "usage: bench_image_list <library folder> [iterations] [pages] [page sizes] [sorts] [concurrencies]\n");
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
        const char* label;
        std::vector<std::string> tags;
    };
    const TagFilter filters[] = {{"none", {}}, {"1 tag", {"tag_0001"}}, {"3 tags", {"tag_0001", "tag_0002", "tag_0003"}}};
    fmt::print("{:>5} {:>8} {:>13} {:>7} {:>4} | {:>9} {:>9} | {:>9} {:>6} | {:>8}\n", "page", "per_page", "sort",
               "filter", "conc", "p50 ms", "p95 ms", "floor ms", "ratio", "total");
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
                        std::int64_t total = 0;
                        auto worker = [&](int n) {
                            for (int i = 0; i < n; ++i) {
                                const auto start = Clock::now();
                                auto r = collect_image_page(state, host, std::nullopt, std::nullopt, f, f.offset, per_page);
                                const double t = ms_since(start);
                                std::lock_guard lock(m);
                                samples.push_back(t);
                                if (r) total = r->total;
                            }
                        };
                        if (concurrency == 1) {
                            worker(1);  // warm
                            samples.clear();
                            worker(iterations);
                        } else {
                            std::vector<std::thread> threads;
                            for (int t = 0; t < concurrency; ++t) threads.emplace_back(worker, std::max(2, iterations / 4));
                            for (auto& t : threads) t.join();
                        }
                        const double p50 = percentile(samples, 0.5);
                        fmt::print("{:>5} {:>8} {:>13} {:>7} {:>4} | {:>9.1f} {:>9.1f} | {:>9.1f} {:>6.2f} | {:>8}\n",
                                   page == kLargestPage ? std::string("max") : std::to_string(page),
                                   per_page, sort, tf.label, concurrency, p50, percentile(samples, 0.95), floor,
                                   concurrency == 1 ? p50 / floor : 0.0, total);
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
