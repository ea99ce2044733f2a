// Latency of tag completion through the router for a client on the local network, whose answer
// is narrowed to the tags of images in the directories it may see, over a generated library
// (bench/tools/mklib). Half the directories (the odd ids) are hidden from the local network for
// the run; the flag is set back afterwards.
//
//   bench_tag_autocomplete <library folder> [iterations] [family locked: 0|1]
//
// Prints p50 and p95 per typed text, beside the same request from the host machine (no
// restriction), then the peak resident set size.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "server/auth/jwt.hpp"
#include "routes/routes.hpp"
#include "server/router.hpp"
#include "state/server_state.hpp"
#include "support/api_harness.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// A coroutine function, not a capturing coroutine lambda (src/README.md, "Coroutines and g++ 12").
boost::asio::awaitable<http::Response> handle(const server::AppRouter& router, std::shared_ptr<http::Request> request) {
    co_return co_await router.handle(*request);
}

}  // namespace

int main(int argc, char** argv) {
    util::limit_malloc_arenas();
    if (argc < 2) {
        fmt::print(stderr, "usage: bench_tag_autocomplete <library folder> [iterations] [family locked: 0|1]\n");
        return 2;
    }
    util::log::set_level(util::log::Level::Warn);
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 51;
    const bool locked = argc > 3 && std::atoi(argv[3]) != 0;
    auto opened = db::open_library(argv[1], "Bench");
    if (!opened) {
        fmt::print(stderr, "{}\n", opened.error());
        return 1;
    }
    auto lib = std::make_shared<db::Library>(std::move(*opened));
    auto inner = std::make_shared<state::AppStateInner>();
    inner->data_dir = lib->root;
    inner->libraries = std::make_shared<db::LibraryRegistry>(lib);
    inner->library_pool = lib->pool;
    inner->family_mode_locked = locked;
    inner->signing_secret = "bench-only-secret";
    state::AppState state(inner);
    // A viewer account whose credential the local-network requests carry, as access control asks.
    std::int64_t viewer = 0;
    {
        auto c = lib->pool.get();
        if (!c || !c->get().exec("UPDATE watch_directories SET lan_visible = CASE WHEN id % 2 = 1 THEN 0 ELSE 1 END") ||
            !c->get().exec("INSERT OR IGNORE INTO users (username, password_hash, is_active, access_level, can_write, "
                           "created_at) VALUES ('bench_viewer', 'x', 1, 'public', 0, '2026-01-01T00:00:00+00:00')")) {
            fmt::print(stderr, "cannot prepare the library\n");
            return 1;
        }
        viewer = c->get().query_int64("SELECT id FROM users WHERE username = 'bench_viewer'").value_or(0);
    }
    auto token = server::encode_jwt({viewer, "bench_viewer", "public", false, server::unix_now_seconds() + 3600,
                                     std::nullopt, std::nullopt},
                                    inner->signing_secret);
    if (!token) {
        fmt::print(stderr, "{}\n", token.error());
        return 1;
    }
    const std::string bearer = "Bearer " + *token;
    auto router = server::build_router(state::server_state(state), std::nullopt, routes::with_routes());
    util::Runtime runtime(2);
    runtime.start();

    auto ask = [&](const std::string& target, const char* peer) {
        auto request = std::make_shared<http::Request>();
        request->method = "GET";
        (void)http::split_target(target, *request);
        request->headers.add("host", "127.0.0.1");
        if (std::string_view(peer) != "127.0.0.1") request->headers.add("authorization", bearer);
        request->peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50123);
        return boost::asio::co_spawn(runtime.executor(), handle(router, request), boost::asio::use_future).get();
    };

    fmt::print("{:>12} {:>6} | {:>9} {:>9} {:>6} | {:>12}\n", "q", "limit", "lan p50", "lan p95", "items", "host p50");
    const std::pair<const char*, int> cases[] = {{"ta", 10}, {"tag_1", 10}, {"tag_49", 50}, {"_00", 10}, {"9", 50}, {"none", 10}};
    for (const auto& [q, limit] : cases) {
        const std::string target = fmt::format("/api/tags/autocomplete?q={}&limit={}", q, limit);
        std::vector<double> lan, host;
        std::size_t items = 0;
        for (int i = 0; i <= iterations; ++i) {
            auto start = Clock::now();
            auto r = ask(target, "192.168.1.20");
            const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (r.status != 200) {
                fmt::print(stderr, "{} answered {}\n", target, r.status);
                return 1;
            }
            if (i > 0) lan.push_back(t);  // the first warms the caches
            items = testing::body_json(r).size();
            start = Clock::now();
            (void)ask(target, "127.0.0.1");
            if (i > 0) host.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        fmt::print("{:>12} {:>6} | {:>9.2f} {:>9.2f} {:>6} | {:>12.2f}\n", q, limit, percentile(lan, 0.5), percentile(lan, 0.95),
                   items, percentile(host, 0.5));
        std::fflush(stdout);
    }
    runtime.stop();
    {
        auto c = lib->pool.get();
        if (c) (void)c->get().exec("UPDATE watch_directories SET lan_visible = 1; DELETE FROM users WHERE username = 'bench_viewer'");
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak RSS: {:.1f} MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
