// The add-on manager's start-to-healthy time: `start_addon` on an installed fixture add-on, from
// the call to the answer "running" — the sources written, the port tested, the sidecar spawned
// with its token and its health endpoint polled until it answers 200.  The fixture's interpreter
// is a shell script that runs the manager tests' fixture sidecar (a small Python HTTP server that
// also prints a 100 kB line) in place of uvicorn, so the figure is the manager's own cost plus a
// Python start, not an add-on's import time.
//
//   bench_addon_start [rounds]
//
// Prints min, p50 and max in milliseconds with the product's health poll (250 ms) and with a fine
// poll (10 ms), which shows how much of the first is waiting for the next poll.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "services/addons/manager.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAddon = "whisper-subtitles";

void install_fixture(const fs::path& data) {
    const fs::path folder = data / "addons" / std::string(kAddon);
    fs::create_directories(folder / "venv" / "bin");
    fs::copy_file(MIRROWDALE_TEST_DATA_DIR "/addons/healthy_sidecar.py", folder / "server.py",
                  fs::copy_options::overwrite_existing);
    std::ofstream(folder / "venv" / "bin" / "python") << "#!/bin/sh\nexec /usr/bin/python3 server.py \"$@\"\n";
    fs::permissions(folder / "venv" / "bin" / "python", fs::perms::owner_all);
}

template <class T>
T run(util::Runtime& runtime, boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

// Start times in milliseconds; a failed start ends the run with nothing.
std::vector<double> measure(util::Runtime& runtime, const fs::path& data, std::chrono::milliseconds poll, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        services::addons::ManagerOptions options;
        options.health_poll = poll;
        options.port_overrides[std::string(kAddon)] = testing::free_port();
        services::addons::AddonManager manager(data, options);
        const auto start = Clock::now();
        auto started = run(runtime, manager.start_addon(std::string(kAddon)));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!started) {
            fmt::print(stderr, "start failed: {}\n", started.error());
            return {};
        }
        times.push_back(ms);
        (void)run(runtime, manager.stop_addon(std::string(kAddon), false));
    }
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    testing::TempDir data{"bench-addon-start"};
    install_fixture(data.path());
    util::Runtime runtime{2};
    runtime.start();

    fmt::print("{:<36} {:>9} {:>9} {:>9}\n", "start to healthy, ms", "min", "p50", "max");
    int status = 0;
    for (auto [label, poll] : {std::pair{"health poll 250 ms (product)", std::chrono::milliseconds(250)},
                               std::pair{"health poll 10 ms", std::chrono::milliseconds(10)}}) {
        auto times = measure(runtime, data.path(), poll, rounds);
        if (times.empty()) {
            status = 1;
            continue;
        }
        fmt::print("{:<36} {:>9.1f} {:>9.1f} {:>9.1f}\n", label, times.front(), times[times.size() / 2], times.back());
    }
    runtime.stop();
    return status;
}
