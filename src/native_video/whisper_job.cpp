#include "native_video/whisper_job.hpp"

#include <mutex>

#include <fmt/format.h>

#include "util/api_error.hpp"

namespace mirrowdale::native_video {

namespace {

// A value that is no object, a missing key and a value that is not a string all give nullopt, so
// callers need no checks of their own on the add-on's JSON.
std::optional<std::string> text_at(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void run_native_whisper_job(const NativeWhisperJob& job, const WhisperJobDeps& deps) {
    const auto g = job.generation;
    auto failed = [&](std::optional<std::string> message) { deps.report(g, "failed", message); };
    deps.report(g, "starting", std::nullopt);
    auto started =
        deps.generate({{"file_path", job.media_path}, {"image_id", job.item_id}, {"start_position", job.position}});
    if (!started) return failed(started.error());
    auto stream_id = text_at(*started, "stream_id");
    if (!stream_id) return failed("Whisper returned no stream ID");
    for (;;) {
        // Checked before each query, so a job for a closed video stops polling within one round.
        if (deps.current_generation() != g) return;  // another video is open: end without a word
        auto answer = deps.query_status(*stream_id);
        if (!answer) return failed(answer.error());
        // An empty or non-object answer has no state and is reported below as "generating", so
        // polling goes on.
        auto state = answer->is_object() && !answer->empty() ? text_at(*answer, "state") : std::nullopt;
        // The add-on may leave out the error text; the report then carries no message.
        if (state == "failed") return failed(text_at(*answer, "error"));
        if (state == "completed") {
            auto cue_path = text_at(*answer, "cue_path");
            auto language = text_at(*answer, "language");
            if (!cue_path) return failed("Whisper completed without a durable track");
            // The video may have changed while the query was under way, so the generation is
            // compared again before the track is posted. Unlike the check at the top of the loop,
            // this one reports a failure.
            if (deps.current_generation() != g) return failed("Whisper result belongs to a stale native generation");
            const std::string label = language ? fmt::format("Whisper {}", *language) : "Whisper subtitles";
            // The track id comes from the generation, for example "whisper:7", and the label from
            // the language when the add-on names one.
            auto posted = deps.register_track(HelperCommand::register_subtitle_track(g, fmt::format("whisper:{}", g),
                                                                                     *cue_path, label, language, true));
            if (!posted) return failed(posted.error());
            deps.report(g, "completed", std::nullopt);
            return;
        }
        // Other states are passed on under the add-on's own word.
        deps.report(g, state.value_or("generating"), std::nullopt);
        deps.wait_a_second();
    }
}

namespace {

std::mutex service_lock;
WhisperService installed_service;

}  // namespace

void set_whisper_service(WhisperService service) {
    std::lock_guard lock(service_lock);
    installed_service = std::move(service);
}

WhisperService whisper_service() {
    std::lock_guard lock(service_lock);
    // The copy lets callers run the functions without holding the lock.
    WhisperService s = installed_service;
    const std::string not_running =
        util::ApiError::service_unavailable("Whisper addon is not running. Install and start it first.").to_string();
    // Each function is filled in separately, so a service with only one of them installed still
    // gives a callable pair.
    if (!s.generate)
        s.generate = [not_running](const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
            return std::unexpected(not_running);
        };
    if (!s.query_status)
        s.query_status = [not_running](const std::string&) -> std::expected<nlohmann::json, std::string> {
            return std::unexpected(not_running);
        };
    return s;
}

std::expected<nlohmann::json, std::string> read_whisper_status_answer(unsigned http_status, const std::string& body) {
    nlohmann::json value;
    try {
        // Parsed before the HTTP status is looked at, so an error page that is not JSON is
        // reported as an invalid status, even with a 502.
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            util::ApiError::internal(fmt::format("Invalid Whisper status: {}", e.what())).to_string());
    }
    if (http_status < 200 || http_status > 299)
        return std::unexpected(
            util::ApiError::internal(text_at(value, "detail").value_or("Whisper status request failed")).to_string());
    return value;
}

nlohmann::json whisper_status_payload(std::uint64_t generation, const std::string& status,
                                      const std::optional<std::string>& message) {
    return {{"generation", generation},
            {"status", status},
            {"message", message ? nlohmann::json(*message) : nlohmann::json(nullptr)}};
}

WhisperButton whisper_button_for(const std::string& status) {
    if (status == "completed") return {"CC\u2713", true};
    if (status == "failed") return {"CC!", true};
    // Every other status, including one not known here, shows as in progress and cannot be
    // clicked.
    return {"CC\u2026", false};
}

}  // namespace mirrowdale::native_video
