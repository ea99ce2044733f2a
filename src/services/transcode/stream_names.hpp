#pragma once
// What clients name when they ask for a stream: a quality preset of the play route, and one file
// of a running stream (its playlist or a segment), which the routes serve from the stream's own
// output folder or fetch from the add-on that runs it.

#include <optional>
#include <string_view>

#include "services/transcode/stream_types.hpp"

namespace mirrowdale::services::transcode {

// One name of a stream's own files: no separator, NUL or "..", so it cannot leave the folder.
bool is_plain_file_name(std::string_view name);

// The preset table of the play route; an unknown or absent name is no preset.
TranscodeOptions transcode_preset(std::optional<std::string_view> name);

}  // namespace mirrowdale::services::transcode
