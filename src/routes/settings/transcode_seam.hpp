#pragma once
// The transcode routes' view of the HLS transcode service: start one stream, stop them all, and
// find a running stream's output folder.  The service installs itself here at start; until it
// does, starting fails with `kNoTranscodeService`, stopping does nothing and no stream exists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "services/transcode/stream_types.hpp"

namespace mirrowdale::routes::settings {

inline constexpr std::string_view kNoTranscodeService = "Transcode service is not available";

using services::transcode::TranscodeOptions;
using services::transcode::TranscodeStart;

struct TranscodeService {
    // `video` is the resolved absolute path of a file in a watched directory.
    std::function<boost::asio::awaitable<std::expected<TranscodeStart, std::string>>(
        std::filesystem::path video, double start_position, TranscodeOptions options, bool force_cfr)>
        start;
    std::function<void()> stop_all;
    std::function<std::optional<std::filesystem::path>(std::string_view stream_id)> output_dir;
};

// Replaces the process's transcode service (at start, and in tests).
void install_transcode_service(TranscodeService service);

// Stops every stream of the installed service (nothing when none is installed).
void stop_all_transcode_streams();

}  // namespace mirrowdale::routes::settings
