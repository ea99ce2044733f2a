#include "app/transcode_wiring.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "services/transcode/ffmpeg_command.hpp"
#include "services/transcode/in_process_probe.hpp"
#include "services/transcode/manager.hpp"
#include "state/transcode_seam.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Past the window's first screen and the first answers: the load holds the dynamic loader's lock,
// which every thread started meanwhile would wait for.
constexpr auto kProbePreloadDelay = std::chrono::seconds(5);

asio::awaitable<void> preload_probe_later() {
    co_await util::sleep_for(kProbePreloadDelay);
    auto load = [] { (void)services::transcode::preload_media_probe(); };
    (void)co_await util::blocking(std::move(load));
}

}  // namespace

void install_transcode_service(const state::AppState& state) {
    auto manager = state->transcodes;
    state::TranscodeService service;
    service.start =
        [manager](fs::path video, double start, services::transcode::TranscodeOptions options,
                  bool force_cfr) -> asio::awaitable<std::expected<services::transcode::TranscodeStart, std::string>> {
        co_return co_await manager->start_hls_transcode(std::move(video), start, std::move(options), force_cfr);
    };
    service.stop_all = [manager] { manager->stop_all_streams(); };
    service.output_dir = [manager](std::string_view id) { return manager->output_dir(id); };
    state->transcode_seam->install_transcode_service(std::move(service));
    // The encoder trial runs now, beside the start, so that the first play does not wait for it:
    // none at all on a machine without an NVIDIA device, one or two one-frame encodes on one
    // with (their children end with the process).
    services::transcode::start_hw_caps_probe();
}

void preload_transcode_probe(asio::any_io_executor executor) {
    asio::co_spawn(std::move(executor), preload_probe_later(), asio::detached);
}

}  // namespace mirrowdale::app
