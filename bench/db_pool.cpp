// Costs of the two hottest database paths: borrowing a pooled connection for a trivial query, with
// many threads at once, and finding the pool of an already open directory database while other
// directory databases are being created and migrated in the background.

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "db/directory_db.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mirrowdale;

struct LibraryPool {
    testing::TempDir dir;
    db::DbPool pool = db::open_library_pool(dir.path()).value();
};

LibraryPool& library_pool() {
    static LibraryPool fixture;
    return fixture;
}

void BM_CheckoutSelect1(benchmark::State& state) {
    auto& pool = library_pool().pool;
    for (auto _ : state) {
        auto connection = pool.get();
        if (!connection) {
            state.SkipWithError(connection.error().c_str());
            break;
        }
        auto statement = (*connection)->cached("SELECT 1");
        auto row = (*statement)->step();
        benchmark::DoNotOptimize((*statement)->column_int64(0));
        benchmark::DoNotOptimize(row);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckoutSelect1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A library whose directory 1 is open, and optionally a thread that keeps creating (and
// deleting) further directory databases, each a new file with the schema and its migrations.
struct DirectoryCache {
    testing::TempDir dir;
    db::DirectoryDbCache cache = db::new_directory_db_cache(dir.path());
    std::atomic<bool> stop{false};
    std::atomic<long> created{0};
    std::thread creator;

    DirectoryCache() { (void)cache.get(1).value(); }
    ~DirectoryCache() { stop_creating(); }

    void start_creating() {
        creator = std::thread([this] {
            for (std::int64_t id = 1000; !stop; ++id) {
                if (cache.get(id)) ++created;
                (void)db::delete_directory_database(cache, id);
            }
        });
    }
    void stop_creating() {
        stop = true;
        if (creator.joinable()) creator.join();
    }
};

void lookups(benchmark::State& state, DirectoryCache& fixture) {
    for (auto _ : state) {
        auto pool = db::get_directory_db(fixture.cache, 1);
        benchmark::DoNotOptimize(pool);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedDirectoryLookup(benchmark::State& state) {
    static DirectoryCache fixture;
    lookups(state, fixture);
}
BENCHMARK(BM_CachedDirectoryLookup)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_CachedDirectoryLookupWhileCreating(benchmark::State& state) {
    static DirectoryCache fixture;
    static std::once_flag started;
    std::call_once(started, [] { fixture.start_creating(); });
    long before = fixture.created;
    lookups(state, fixture);
    if (state.thread_index() == 0) state.counters["created"] = double(fixture.created - before);
}
BENCHMARK(BM_CachedDirectoryLookupWhileCreating)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
