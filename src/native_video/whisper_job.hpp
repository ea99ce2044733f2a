#pragma once
// Generated subtitles for the playing video: the subtitle add-on is asked to transcribe the
// media of one generation, polled once a second until it reports a finished WebVTT file, and
// the file is handed to the player as a new subtitle track, selected at once. Every report goes
// to the page as "native-video-whisper-status" and to the overlay's button.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "native_video/protocol.hpp"

namespace mirrowdale::native_video {

struct NativeWhisperJob {
    std::uint64_t generation = 0;
    std::string media_path;
    std::int64_t item_id = 0;
    double position = 0;  // finite and not negative
};

// What the job needs of the rest of the program. Errors are the text form of the API error
// ("Service unavailable: …").
struct WhisperJobDeps {
    // Starts generation with a request {file_path, image_id, start_position}; answers the add-on's answer.
    std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& request)> generate;
    // One status query for a stream id.
    std::function<std::expected<nlohmann::json, std::string>(const std::string& stream_id)> query_status;
    std::function<std::uint64_t()> current_generation;
    // Posts the command on a running (or started) runtime; the error text of either step.
    std::function<std::expected<void, std::string>(HelperCommand)> register_track;
    std::function<void(std::uint64_t generation, const std::string& status, const std::optional<std::string>& message)>
        report;
    std::function<void()> wait_a_second;
};

void run_native_whisper_job(const NativeWhisperJob& job, const WhisperJobDeps& deps);

// The add-on calls, installed by the part of the program that owns the subtitle routes. Until
// then both answer that the add-on is not running.
struct WhisperService {
    std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& request)> generate;
    std::function<std::expected<nlohmann::json, std::string>(const std::string& stream_id)> query_status;
};
void set_whisper_service(WhisperService service);
WhisperService whisper_service();

// The status query's answer from the add-on's HTTP status and body; the error texts of a body
// that is not JSON and of a refusal.
std::expected<nlohmann::json, std::string> read_whisper_status_answer(unsigned http_status, const std::string& body);

// The "native-video-whisper-status" payload.
nlohmann::json whisper_status_payload(std::uint64_t generation, const std::string& status,
                                      const std::optional<std::string>& message);

// The overlay button for a report: its label and whether it can be clicked.
struct WhisperButton {
    std::string label;
    bool sensitive;
};
WhisperButton whisper_button_for(const std::string& status);

}  // namespace mirrowdale::native_video
