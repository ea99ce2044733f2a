/*
 * Decides two things about names that clients send: whether a string can stand as a single file
 * name, and which transcode options a preset name selects. Both functions work on their arguments
 * alone and share no state.
 */
#include "services/transcode/stream_names.hpp"

#include <array>

namespace mirrowdale::services::transcode {

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the search set, since a plain literal would end
    // before it. A name such as "a..b" is refused too.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

TranscodeOptions transcode_preset(std::optional<std::string_view> name) {
    struct Row {
        std::string_view name;
        const char* resolution;
        const char* bitrate;
        bool remux;
    };
    // A nullptr column leaves that option unset, as for apple_remux; "2160p" and "4k" give equal
    // options.
    constexpr std::array<Row, 8> kPresets{{{"480p", "480p", "1536K", false},
                                           {"720p", "720p", "4M", false},
                                           {"1080p", "1080p", "8M", false},
                                           {"1080p_enhanced", "1080p", "20M", false},
                                           {"1440p", "1440p", "14M", false},
                                           {"2160p", "4k", "25M", false},
                                           {"4k", "4k", "25M", false},
                                           {"apple_remux", nullptr, nullptr, true}}};
    if (!name) return {};
    for (const auto& row : kPresets) {
        if (row.name != *name) continue;
        TranscodeOptions options;
        if (row.resolution) options.resolution = row.resolution;
        if (row.bitrate) options.bitrate = row.bitrate;
        options.remux = row.remux;
        return options;
    }
    return {};
}

}  // namespace mirrowdale::services::transcode
