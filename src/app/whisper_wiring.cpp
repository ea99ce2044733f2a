/*
 * Bridges the native player's blocking subtitle calls to coroutines on the server's executor. Both
 * callbacks first lock the weak state, then start a coroutine and sleep until it has stored its
 * result. Generation runs the settings route's operation, while a status query goes over HTTP to
 * the add-on. Failures come back as text in an unexpected value.
 */
#include "app/whisper_wiring.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "native_video/whisper_job.hpp"
#include "routes/settings/subtitles.hpp"
#include "services/addons/loopback_client.hpp"
#include "state/addon_seam.hpp"

namespace mirrowdale::app {

namespace {

namespace asio = boost::asio;
using util::ApiError;
using util::json;

constexpr std::string_view kWhisper = "whisper-subtitles";

// Runs `work` (an awaitable factory) on `executor` and waits for its value.
template <class T, class Work>
T run_and_wait(asio::any_io_executor executor, Work work) {
    // The promise and `work` live on this stack and the coroutine refers to them, which holds
    // because get() does not return before the value is set. The caller must not be a thread the
    // executor needs to make progress, or both would wait for each other.
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(
        executor, [&]() -> asio::awaitable<void> { promise.set_value(co_await work()); }, asio::detached);
    return done.get();
}

std::string not_running() {
    return ApiError::service_unavailable("Whisper addon is not running. Install and start it first.").to_string();
}

asio::awaitable<std::expected<json, std::string>> query_whisper_status(std::shared_ptr<const state::AddonSeam> addons,
                                                                       std::string stream_id) {
    // Presence and base URL are asked separately, so the add-on may have gone between the two;
    // each has its own message.
    if (!addons->addon_presence(kWhisper).running) co_return std::unexpected(not_running());
    auto base = addons->addon_base_url(kWhisper);
    if (!base) co_return std::unexpected(ApiError::service_unavailable("Whisper addon is not running").to_string());
    services::addons::LoopbackRequest request;
    request.base_url = std::move(*base);
    request.target = "/whisper/status/" + stream_id;
    request.headers = addons->addon_headers(kWhisper);
    auto answer = co_await services::addons::loopback_request(std::move(request));
    if (!answer)
        co_return std::unexpected(
            ApiError::service_unavailable(fmt::format("Failed to query Whisper status: {}", answer.error()))
                .to_string());
    // Only a failed exchange is an error above; an answer with any HTTP status is judged here,
    // together with its body.
    co_return native_video::read_whisper_status_answer(answer->status, answer->body);
}

}  // namespace

void install_native_whisper_service(asio::any_io_executor executor, state::AppState state) {
    native_video::WhisperService service;
    // The request comes from the desktop itself, never from a client of the server.
    // The service outlives nothing it uses: the state is held weakly, as the process ends first.
    service.generate = [executor, weak = state.weak()](const json& request) -> std::expected<json, std::string> {
        auto held = weak.lock();
        if (!held) return std::unexpected(not_running());
        // The locked pointer moves into this local state, which keeps the state alive until the
        // blocked call returns.
        const state::AppState state(std::move(held));
        const asio::ip::tcp::endpoint desktop(asio::ip::address_v4::loopback(), 0);
        auto answer = run_and_wait<util::ApiResult<json>>(
            executor, [&]() { return routes::settings::generate_whisper_subtitles(state, desktop, request); });
        if (!answer) return std::unexpected(answer.error().to_string());
        return std::move(*answer);
    };
    service.query_status = [executor, weak = state.weak()](const std::string& stream_id) {
        auto held = weak.lock();
        if (!held) return std::expected<json, std::string>(std::unexpected(not_running()));
        // `held` and `stream_id` are captured by reference, as this thread stays blocked here; the
        // coroutine takes its own copies as parameters.
        return run_and_wait<std::expected<json, std::string>>(
            executor, [&]() { return query_whisper_status(held->addon_seam, stream_id); });
    };
    native_video::set_whisper_service(std::move(service));
}

}  // namespace mirrowdale::app
