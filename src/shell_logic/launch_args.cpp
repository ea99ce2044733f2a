#include "shell_logic/launch_args.hpp"


namespace mirrowdale::shell_logic {

namespace {

// The components of a path as the file system sees them: repeated and trailing separators and
// inner "." entries do not count.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    if (!text.empty() && text.front() == '/') out.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        auto part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

bool same_path(const std::string& arg, const char* flag) { return components(arg) == components(flag); }

}  // namespace

LaunchArgs parse_launch_args(const std::vector<std::string>& args) {
    LaunchArgs out;
    for (const auto& a : args) {
        out.svp = out.svp || same_path(a, "--svp");
        out.muted = out.muted || same_path(a, "--mute");
        if (!out.media_path && (a.empty() || a.front() != '-')) out.media_path = a;
    }
    return out;
}

}  // namespace mirrowdale::shell_logic
