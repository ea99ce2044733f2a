// POST /api/share/{token}/sync and GET /api/share/{token}/events: the sharer reports its playback
// and every viewer's event stream relays it.  Only the holder of the session's controller secret
// (answered once at creation, sent as `controller_secret` in the body) may change the playback that
// viewers follow; the link alone only lets one watch.

#include <cmath>

#include "routes/prelude.hpp"
#include "routes/share/handlers.hpp"
#include "server/event_stream.hpp"
#include "services/sharing/share_sessions.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace mirrowdale::routes::share {
namespace {

// The controller secret is not declared here; presented_secret reads it from the body separately.
// The handler takes both fields without checking for them, so it relies on read_json_body having
// turned away a body that lacks one.
const util::Record SYNC_PLAYBACK_BODY{
    "SyncPlaybackBody", {{"is_playing", util::FieldKind::Boolean}, {"current_time", util::FieldKind::Number}}};

// Builds the JSON text for the greeting and for relayed syncs, so viewers parse one shape. JSON
// has no infinity or NaN, so a current_time of 12.5 goes out as 12.5 and a non-finite one as null.
std::string playback_message(std::string_view type, bool is_playing, double current_time, std::string timestamp) {
    json data{{"is_playing", is_playing},
              {"current_time", std::isfinite(current_time) ? json(current_time) : json(nullptr)}};
    return util::to_compact(json{{"type", type}, {"data", std::move(data)}, {"timestamp", std::move(timestamp)}});
}

// The directory of the unexpired session under the token.
std::optional<std::int64_t> shared_directory(const state::AppState& state, const std::string& token) {
    // Only the id leaves this function, so neither handler holds the session across the co_await
    // that follows.
    auto session = state->share_sessions->find(token);
    if (!session) return std::nullopt;
    return session->directory_id;
}

// An event ends at its blank line, so the message must hold no raw line break; compact JSON has
// none, since it escapes those inside strings.
std::string frame_of(std::string_view message) { return fmt::format("data: {}\n\n", message); }

// The controller secret of an object body; the array form carries none.
std::string presented_secret(const http::Request& req) {
    // A body that cannot be read, or a secret that is missing or not a string, gives an empty
    // string rather than an error; the verdict is left to sync.
    auto value = server::read_json_value(req);
    if (!value || !value->is_object()) return {};
    auto it = value->find("controller_secret");
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

asio::awaitable<http::Response> sync_share_playback(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, SYNC_PLAYBACK_BODY);
    if (!body) co_return std::move(body.error());
    const bool is_playing = (*body)["is_playing"].get<bool>();
    const double current_time = (*body)["current_time"].get<double>();
    const std::string token = share_token(req);
    // This lookup only finds the directory for the lock check. The session may go away during the
    // wait, so sync looks the token up again and can still answer Unknown.
    const auto directory_id = shared_directory(state, token);
    if (!directory_id) co_return share_not_found(token);
    if (co_await hidden_while_locked(state, *directory_id)) co_return share_not_found(token);
    // One timestamp serves both the stored state and the broadcast, so the two agree.
    const std::string now = util::now_rfc3339();

    // Filled in by sync; it is used only after Stored, as the other outcomes return first.
    std::shared_ptr<util::BroadcastChannel> channel;
    switch (state->share_sessions->sync(token, presented_secret(req), {is_playing, current_time, now}, channel)) {
        case services::sharing::SyncOutcome::Unknown:
            co_return share_not_found(token);
        case services::sharing::SyncOutcome::Refused:
            co_return server::api_error_response(
                ApiError::forbidden("Only the sharer can change this session's playback"));
        case services::sharing::SyncOutcome::Stored:
            break;
    }
    // The state is stored before it is announced. The channel carries bare JSON, and each viewer's
    // stream adds the event framing.
    channel->send(playback_message("playback_sync", is_playing, current_time, now));
    channel.reset();
    co_return server::json_result_response(json{{"success", true}});
}

asio::awaitable<http::Response> stream_share_events(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    const auto directory_id = shared_directory(state, token);
    if (!directory_id) co_return share_not_found(token);
    if (co_await hidden_while_locked(state, *directory_id)) co_return share_not_found(token);
    // The session may have ended since the check above, hence a second 404.
    auto attached = state->share_sessions->subscribe(token);
    if (!attached) co_return share_not_found(token);

    // What one viewer's stream keeps between calls of the chunk source. It sits behind a shared
    // pointer, so a copy of the lambda would go on with the same subscriber and flag.
    struct Stream {
        util::Subscriber subscriber;
        services::sharing::SharePlaybackState initial;
        bool greeted = false;
    };
    auto stream = std::make_shared<Stream>(Stream{std::move(attached->first), std::move(attached->second)});
    http::ChunkSource next = [stream]() -> asio::awaitable<std::optional<std::string>> {
        // The first chunk is the playback state taken on subscribing, so a new viewer need not
        // wait for the sharer's next sync.
        if (!stream->greeted) {
            stream->greeted = true;
            co_return frame_of(playback_message("connected", stream->initial.is_playing, stream->initial.current_time,
                                                util::now_rfc3339()));
        }
        while (true) {
            auto got = co_await stream->subscriber.next();
            switch (got.kind) {
                case util::Received::Kind::Frame:
                    co_return frame_of(*got.frame);
                // Missed events are not replayed: each message carries the whole playback state,
                // so the next one brings the viewer up to date.
                case util::Received::Kind::Lagged:
                    util::log::warn(kLogTarget, "[Share SSE] Subscriber lagged by {} events", got.missed);
                    continue;
                case util::Received::Kind::Empty:
                    continue;
                case util::Received::Kind::Closed:
                case util::Received::Kind::Cancelled:
                    // An empty optional ends the stream; the other outcomes either return a frame
                    // or wait again.
                    co_return std::nullopt;
            }
        }
    };
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    response.body = http::ChunkStream{std::move(next)};
    co_return response;
}

}  // namespace mirrowdale::routes::share
