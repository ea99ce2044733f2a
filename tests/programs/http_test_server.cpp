// Runs the HTTP server without the desktop shell, for tests, browser tests and benchmarks.
//
//   http_test_server [--data DIR] [--port N] [--frontend DIR]
//
// The data folder defaults to $MIRROWDALE_PORTABLE_DATA, the port to $MIRROWDALE_PORT (8790).
// With port 0 the system picks one, and "PORT <n>" is printed once the server listens.  The
// program runs until it is killed; when the server cannot start it logs why and keeps running,
// as the desktop application does.  Like the desktop application it runs the start-up job, so the
// directory watchers and the task queue run too, and work a previous run left is taken up again.
// $MIRROWDALE_TEST_WATCH_POLL_MS shortens the pause between the watcher's polling passes.
// $MIRROWDALE_TEST_WATCH_GIVE_UP_MS shortens how long the watcher waits for a file to be whole.
// $MIRROWDALE_TEST_IMPORT_GATE names a file: while it exists, the watcher's imports wait before
// each batch, and "<file>.held" holds how many wait right now.
// $MIRROWDALE_TEST_MODEL_HUB and $MIRROWDALE_TEST_MODEL_CA point model downloads at a test's own hub.
// $MIRROWDALE_TEST_ADDON_PORTS ("cast=18123,svp=18124") moves add-ons off their catalogue ports.
// $MIRROWDALE_TEST_YT_DLP names the program run as yt-dlp (a test's stand-in).
// $MIRROWDALE_TEST_REMOTE_SERVER ("URL" or "URL,FALLBACK") points /remote at a server, as the
// window's set_remote_proxy does.

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/startup_job.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "services/addons/manager.hpp"
#include "services/media/image_decoding.hpp"
#include "services/models/downloads.hpp"
#include "services/remote/remote_proxy.hpp"
#include "services/upnp/gateway_client.hpp"
#include "state/app_state.hpp"
#include "util/io_lanes.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/runtime.hpp"

namespace {

// Holds each import while the file `gate` exists, telling beside it how many are held.
std::function<void()> import_gate(std::string gate) {
    struct Held {
        std::mutex mutex;
        int count = 0;
    };
    return [gate = std::move(gate), held = std::make_shared<Held>()] {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::exists(gate, ec)) return;
        auto tell = [&](int step) {
            std::lock_guard lock(held->mutex);
            held->count += step;
            std::ofstream(gate + ".held.tmp") << held->count;
            fs::rename(gate + ".held.tmp", gate + ".held", ec);
        };
        tell(1);
        while (fs::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tell(-1);
    };
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "id=port" pairs separated by commas; a pair that does not read is left out.
mirrowdale::services::addons::ManagerOptions addon_options(std::string_view rest) {
    mirrowdale::services::addons::ManagerOptions options;
    while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (auto port = parse_port(pair.substr(equals + 1)))
            options.port_overrides[std::string(pair.substr(0, equals))] = *port;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    util::limit_malloc_arenas();                           // as the app does
    services::prepare_image_library_environment(argv[0]);  // as the app does, before any thread
    std::string data = std::getenv("MIRROWDALE_PORTABLE_DATA") ? std::getenv("MIRROWDALE_PORTABLE_DATA") : "";
    std::optional<std::uint16_t> port = 8790;
    if (auto* env = std::getenv("MIRROWDALE_PORT")) port = parse_port(env);
    std::optional<std::filesystem::path> frontend;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--data") data = argv[i + 1];
        else if (flag == "--port") port = parse_port(argv[i + 1]);
        else if (flag == "--frontend") frontend = argv[i + 1];
    }
    if (data.empty() || !port) {
        std::fprintf(stderr, "usage: http_test_server --data DIR [--port N] [--frontend DIR]\n");
        return 2;
    }
    util::start_heap_trimming();  // as the app does
    auto state = state::new_app_state(data, *port);
    if (!state) {
        std::fprintf(stderr, "Failed to initialize app state: %s\n", state.error().c_str());
        return 1;
    }
    if (auto* ports = std::getenv("MIRROWDALE_TEST_ADDON_PORTS"))
        (*state)->addons = std::make_shared<services::addons::AddonManager>((*state)->data_dir, addon_options(ports));
    if (auto* yt_dlp = std::getenv("MIRROWDALE_TEST_YT_DLP")) routes::svp_web::set_yt_dlp_program(yt_dlp);
    if (auto* remote = std::getenv("MIRROWDALE_TEST_REMOTE_SERVER")) {
        std::string_view bases = remote;
        services::remote::RemoteProxyConfig config{std::string(bases.substr(0, bases.find(','))), std::nullopt,
                                                   std::nullopt};
        if (auto comma = bases.find(','); comma != std::string_view::npos)
            config.fallback_url = std::string(bases.substr(comma + 1));
        (*state)->remote_proxy->set(std::move(config));
    }
    if (auto* hub = std::getenv("MIRROWDALE_TEST_MODEL_HUB")) {
        services::models::ModelSource source;
        source.hub = hub;
        source.age_account = "age-models";
        if (auto* ca = std::getenv("MIRROWDALE_TEST_MODEL_CA")) source.ca_file = ca;
        (*state)->model_downloads->set_source(std::move(source));
        // The tagger's own download fallback asks the same hub.
        ::setenv("MIRROWDALE_MODEL_HUB", hub, 1);
        if (auto* ca = std::getenv("MIRROWDALE_TEST_MODEL_CA")) ::setenv("MIRROWDALE_MODEL_HUB_CA", ca, 1);
    } else if (!std::getenv("MIRROWDALE_MODEL_HUB")) {
        // A test that names no hub reaches none: a closed loopback port.
        ::setenv("MIRROWDALE_MODEL_HUB", "https://127.0.0.1:9", 1);
    }
    // UPnP searches go to a gateway stand-in ("127.0.0.1:PORT") rather than the multicast group.
    if (auto* gateway = std::getenv("MIRROWDALE_TEST_UPNP_GATEWAY")) {
        std::string_view target = gateway;
        auto config = services::upnp::gateway_config();
        config.discovery_address = std::string(target.substr(0, target.rfind(':')));
        config.discovery_port = static_cast<std::uint16_t>(std::atoi(gateway + target.rfind(':') + 1));
        config.search_limit = std::chrono::milliseconds(1500);
        services::upnp::set_gateway_config(std::move(config));
    }
    // Connections on lanes of their own, as the desktop application serves them.
    util::IoLanes lanes;
    util::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    server::ServerOptions options;
    options.connection_executors = lanes.executors();
    bool announce = *port == 0;
    options.on_listening = [announce](std::uint16_t bound) {
        if (!announce) return;
        std::printf("PORT %u\n", static_cast<unsigned>(bound));
        std::fflush(stdout);
    };
    app::StartupOptions startup;
    // Tests that wait for a pass of the watcher's polling (a drive plugged back in) shorten it.
    if (auto* env = std::getenv("MIRROWDALE_TEST_WATCH_POLL_MS"))
        startup.watcher_timings.parent_poll = std::chrono::milliseconds(std::atoi(env));
    // Tests of files that never become whole shorten the time a file is waited for.
    if (auto* env = std::getenv("MIRROWDALE_TEST_WATCH_GIVE_UP_MS"))
        startup.watcher_timings.give_up = std::chrono::milliseconds(std::atoi(env));
    if (auto* gate = std::getenv("MIRROWDALE_TEST_IMPORT_GATE")) startup.watcher_before_import = import_gate(gate);
    app::start_serving(runtime.executor(), *state, frontend, std::move(options), std::move(startup));
    lanes.start();
    runtime.start();
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
