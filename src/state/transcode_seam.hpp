#pragma once
// The routes' view of the HLS transcode service: start one stream, stop them all, and find a
// running stream's output folder.  The start-up job puts the state's transcode manager behind
// this seam of the state; until it does, starting fails with `kNoTranscodeService`, stopping
// does nothing and no stream exists.  Each state has its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "services/transcode/stream_types.hpp"

namespace mirrowdale::state {

inline constexpr std::string_view kNoTranscodeService = "Transcode service is not available";

struct TranscodeService {
    // `video` is the resolved absolute path of a file in a watched directory.
    std::function<boost::asio::awaitable<std::expected<services::transcode::TranscodeStart, std::string>>(
        std::filesystem::path video, double start_position, services::transcode::TranscodeOptions options,
        bool force_cfr)>
        start;
    std::function<void()> stop_all;
    std::function<std::optional<std::filesystem::path>(std::string_view stream_id)> output_dir;
};

class TranscodeSeam {
public:
    TranscodeSeam();

    // Replaces the service (at start, and in tests); a request already under way keeps the one
    // it began with.
    void install_transcode_service(TranscodeService service);

    // The installed service; its members are empty while none is.
    std::shared_ptr<const TranscodeService> transcode_service() const;

    // Stops every stream of the installed service (nothing when none is installed).
    void stop_all_transcode_streams() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const TranscodeService> service_;
};

}  // namespace mirrowdale::state
