// What the access-control layer spends on a request from another machine: checking a token's
// signature and claims, confirming its principal against library.db, and the rate limiter of
// keyed routes.  These run on the async workers, so they must stay in the microseconds.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "db/library.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/access_control.hpp"
#include "server/auth/rate_limit.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mirrowdale;

constexpr std::string_view SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The expiry lies an hour ahead of the call, so a token signed once before a timed loop stays
// valid throughout it.
server::Claims user_claims(std::int64_t id) {
    return {id, "someone", "local_network", true, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt};
}

void BM_VerifyToken(benchmark::State& state) {
    // Signed once outside the loop, with the same secret the check uses, so only verification is
    // timed.
    auto token = server::encode_jwt(user_claims(1), SECRET).value();
    for (auto _ : state) benchmark::DoNotOptimize(server::verify_jwt(token, SECRET));
}
BENCHMARK(BM_VerifyToken);

void BM_EncodeToken(benchmark::State& state) {
    auto claims = user_claims(1);
    for (auto _ : state) benchmark::DoNotOptimize(server::encode_jwt(claims, SECRET));
}
BENCHMARK(BM_EncodeToken);

void BM_VerifyTokenPrincipal(benchmark::State& state) {
    testing::TempDir dir{"mirrowdale-bench-access"};
    auto library = db::open_library(dir.path(), "Bench").value();
    {
        // The connection's scope closes before the timed loop, so the setup does not hold it while
        // principals are looked up.
        auto conn = library.pool.get().value();
        for (int i = 0; i < 1000; ++i) {
            (void)conn->exec(fmt::format(
                "INSERT INTO users (username, password_hash, created_at) VALUES ('user{}', 'x', 'now')", i));
        }
    }
    std::optional<db::DbPool> pool = library.pool;
    std::int64_t id = 0;
    for (auto _ : state) {
        // The ids cycle through the thousand inserted users: id 0 asks for user 1, 999 for user
        // 1000, and 1000 for user 1 again. Building the claims is part of the measured time.
        benchmark::DoNotOptimize(server::verify_token_principal(user_claims(1 + (id++ % 1000)), pool));
    }
}
BENCHMARK(BM_VerifyTokenPrincipal);

void BM_RateLimiterDistinctKeys(benchmark::State& state) {
    server::RateLimiter limiter;
    std::int64_t i = 0;
    for (auto _ : state) {
        // The key changes on every pass: i = 251 gives login:10.0.1.1. Keys repeat only after 250
        // × 250 = 62,500 passes. Formatting them is timed too.
        auto key = fmt::format("login:10.0.{}.{}", (i / 250) % 250, i % 250);
        ++i;
        benchmark::DoNotOptimize(limiter.try_acquire(key, 5, std::chrono::seconds(900)));
    }
    state.counters["keys"] = double(limiter.key_count());
}
// The fixed count stays below 62,500, so no key repeats within a run; the last is
// login:10.0.79.249.
BENCHMARK(BM_RateLimiterDistinctKeys)->Iterations(20000);

void BM_RateLimiterOneKeyRefused(benchmark::State& state) {
    server::RateLimiter limiter;
    // Uses up the limit of 5 before timing, so the loop measures calls made over the limit within
    // the 900-second window.
    for (int i = 0; i < 5; ++i) (void)limiter.try_acquire("login:1.2.3.4", 5, std::chrono::seconds(900));
    for (auto _ : state) benchmark::DoNotOptimize(limiter.try_acquire("login:1.2.3.4", 5, std::chrono::seconds(900)));
}
BENCHMARK(BM_RateLimiterOneKeyRefused);

}  // namespace

BENCHMARK_MAIN();
