// The quality presets the play route knows by name.

#include <gtest/gtest.h>

#include "services/transcode/stream_names.hpp"

namespace mirrowdale::services::transcode {
namespace {

// Names are matched by exact spelling: "720P" and an absent name both expect default options,
// while "2160p" and "4k" expect the same ones.
TEST(TranscodePresets, TheTableAndItsExactNames) {
    struct Case {
        std::optional<std::string_view> name;
        TranscodeOptions options;
    } cases[] = {
        {"480p", {"480p", "1536K", false}},
        {"720p", {"720p", "4M", false}},
        {"1080p", {"1080p", "8M", false}},
        {"1080p_enhanced", {"1080p", "20M", false}},
        {"1440p", {"1440p", "14M", false}},
        {"2160p", {"4k", "25M", false}},
        {"4k", {"4k", "25M", false}},
        {"apple_remux", {std::nullopt, std::nullopt, true}},
        {"720P", {}},
        {std::nullopt, {}},
    };
    // The optional has no printable text when the case passes no name, so the failure message
    // substitutes one.
    for (const auto& c : cases) EXPECT_EQ(transcode_preset(c.name), c.options) << c.name.value_or("(none)");
}

}  // namespace
}  // namespace mirrowdale::services::transcode
