#pragma once
// The command line the program takes, first start or second: one media file and the flags
// --svp and --mute. Flags are compared as paths, component by component ("--svp/" matches too);
// the media path is the first argument that is empty or does not begin with '-'.

#include <optional>
#include <string>
#include <vector>

namespace mirrowdale::shell_logic {

struct LaunchArgs {
    bool svp = false;
    bool muted = false;
    std::optional<std::string> media_path;
};

// `args` without the program path.
LaunchArgs parse_launch_args(const std::vector<std::string>& args);

}  // namespace mirrowdale::shell_logic
