// The pure rules of the directory list: natural name order, percentages, derived names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "routes/directories/natural_order.hpp"
#include "routes/directories/record.hpp"

namespace mirrowdale::routes::directories {
namespace {

TEST(NaturalNameOrder, SortsLikeAPersonReadsNames) {
    std::vector<std::string> names{"img10", "2020 trip", "img2", "Album", "album", "photos", "Ärger", "Zoo"};
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return natural_name_order(a, b) < 0; });
    EXPECT_EQ(names, (std::vector<std::string>{"Album", "album", "img2", "img10", "photos", "Zoo", "Ärger", "2020 trip"}));
}

TEST(NaturalNameOrder, EqualKeysAndEdges) {
    struct Case { const char* a; const char* b; int order; };
    const Case cases[] = {
        {"007", "7", 0},
        {"Beta", "beta", 0},
        {"a", "a1", -1},    // fewer runs first
        {"a1", "ab", -1},   // the shorter text run first
        {"x", "2021", -1},  // a text run before a number run
        {"x99999999999999999999999", "x1", -1},
        {"x99999999999999999999", "x0", 0},  // a run over 64 bits counts as 0
        {"x18446744073709551615", "x1", 1},  // the largest value still fits
        {"", "a", -1},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul", 0},  // full lower-casing of U+0130
    };
    for (const auto& c : cases) {
        int got = natural_name_order(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    }
}

TEST(WatchDirectoryValues, PercentagesRoundHalvesAwayFromZero) {
    struct Case { std::int64_t count, total; double pct; };
    const Case cases[] = {{1, 16, 6.3}, {1, 3, 33.3}, {2, 3, 66.7}, {1, 8, 12.5}, {5, 0, 0.0}, {3, 2, 150.0}, {4, -1, 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(share_percent(c.count, c.total), c.pct) << c.count << "/" << c.total;
}

TEST(WatchDirectoryValues, NameFromPath) {
    EXPECT_EQ(directory_name_from_path("/media/Photos"), "Photos");
    EXPECT_EQ(directory_name_from_path("/media/Photos/"), "Photos");
    EXPECT_EQ(directory_name_from_path("/media/Photos/."), "Photos");
    EXPECT_EQ(directory_name_from_path("/"), "/");
    EXPECT_EQ(directory_name_from_path("/media/.."), "/media/..");
}

}  // namespace
}  // namespace mirrowdale::routes::directories
