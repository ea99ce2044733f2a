// Writing a page of the image list: our writer against nlohmann's dump, compact and pretty.
#include <benchmark/benchmark.h>

#include "util/json.hpp"

namespace {

using mirrowdale::util::json;

// Values vary with i so that the writers meet integers, nulls, booleans, short and long fractions:
// 0.1 * 3, for one, needs 17 digits as 0.30000000000000004. Every seventh duration is a number,
// 143 of 1000.
json image_page(int count) {
    json images = json::array();
    for (int i = 0; i < count; ++i) {
        // nlohmann turns a braced list of pairs that start with a string into an object; the three
        // tags are plain strings, so they become an array.
        images.push_back({{"id", i},
                          {"hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                          {"path", "/home/user/Pictures/2024/holiday/IMG_" + std::to_string(10000 + i) + ".jpg"},
                          {"width", 4032},
                          {"height", 3024},
                          {"duration", i % 7 == 0 ? json(12.345 + i) : json(nullptr)},
                          {"aspect", 4032.0 / 3024.0},
                          {"rating", 0.1 * (i % 50)},
                          {"favorite", i % 3 == 0},
                          {"tags", {"outdoor", "sky", "tree"}},
                          {"created_at", "2026-12-15T03:25:18.120+00:00"}});
    }
    return {{"images", images}, {"total", count}, {"page", 1}};
}

// Built on the first call and shared from then on, so all four benchmarks write the same 1000
// images.
const json& page() {
    static const json p = image_page(1000);
    return p;
}

// DoNotOptimize keeps the compiler from dropping a string nobody reads.
void BM_ToCompact(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mirrowdale::util::to_compact(page()));
}
void BM_NlohmannDumpCompact(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(page().dump());
}
void BM_ToPretty(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mirrowdale::util::to_pretty(page()));
}
void BM_NlohmannDumpPretty(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(page().dump(2));
}

BENCHMARK(BM_ToCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToPretty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
