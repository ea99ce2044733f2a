/*
 * Exercises a JSON parser that tells repeated keys, syntax errors and too deep nesting apart by
 * kind. Accepted values are compared with what json::parse makes of an equivalent text, and
 * options exempt chosen objects from the duplicate check or cap the depth.
 */
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirrowdale::util {
namespace {

using Kind = StrictJsonError::Kind;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StrictJson, RefusesTheFirstRepeatedKeyOnlyInAWellFormedText) {
    struct Case {
        std::string text;
        Kind kind;
        std::string detail;  // the key, or the start of nlohmann's message
    };
    // A syntax error outranks a duplicate: the third text repeats "a" before it breaks off, yet
    // counts as Syntax. The first text repeats both keys, and "a" is named because its second
    // occurrence comes first.
    const Case cases[] = {
        {R"({"a":1,"b":2,"a":3,"b":4})", Kind::DuplicateKey, "a"},
        {R"({"x":[{"k":1},{"k":2,"k":3}]})", Kind::DuplicateKey, "k"},
        {R"({"a":1,"a":2,)", Kind::Syntax, "[json.exception.parse_error.101]"},
        {R"({"a":1} 2)", Kind::Syntax, "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict_json(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
        EXPECT_TRUE(parsed.error().detail.starts_with(c.detail)) << c.text << ": " << parsed.error().detail;
    }
    // Keys must be unique within one object only, so two sibling objects may both hold "b".
    EXPECT_EQ(parse_strict_json(R"({"a":{"b":1},"c":{"b":2}})").value(), json::parse(R"({"a":{"b":1},"c":{"b":2}})"));
}

TEST(StrictJson, MapsNamedByTheCallerKeepTheLastValueOfARepeatedKey) {
    // Members of the outermost object are at depth 1, so only a top-level "packages" qualifies.
    StrictJsonOptions options{
        .map_key = [](std::size_t depth, std::string_view key) { return depth == 1 && key == "packages"; }};
    auto parsed = parse_strict_json(R"({"packages":{"p":1,"p":{"v":2}},"n":0})", options);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    EXPECT_EQ(*parsed, json::parse(R"({"packages":{"p":{"v":2}},"n":0})"));
    // Only that object: the same name deeper, inside an array, or the map's own members are no maps.
    for (const char* text : {R"({"x":{"packages":{"p":1,"p":2}}})", R"([{"packages":1},{"p":1,"p":2}])",
                             R"({"packages":{"p":{"v":1,"v":2}}})", R"({"n":1,"n":2,"packages":{}})"}) {
        auto refused = parse_strict_json(text, options);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().kind, Kind::DuplicateKey) << text;
    }
}

TEST(StrictJson, NestingLimitCountsOpenArraysAndObjects) {
    // The limit is inclusive: four open arrays pass a limit of 4, the fifth is refused.
    EXPECT_TRUE(parse_strict_json(nested(4), {.max_depth = 4}));
    auto deep = parse_strict_json(nested(5), {.max_depth = 4});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, Kind::TooDeep);
    EXPECT_TRUE(parse_strict_json(nested(2000)));  // no limit asked
}

}  // namespace
}  // namespace mirrowdale::util
