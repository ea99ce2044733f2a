/*
 * Pins the text that to_compact and to_pretty produce, with nlohmann's own dump as the yardstick
 * for layout and escapes. Two differences are tested: doubles use the shortest digits that read
 * back as the same value, and broken UTF-8 is replaced where dump would throw by default.
 * parse_json goes the other way, from text to a value or a message.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace mirrowdale::util {
namespace {

TEST(JsonFloat, LayoutFollowsDumpWithShortestDigits) {
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of the switch to an exponent: 123456789012345.0 stays plain and
    // 1e15 does not, 0.0001 stays plain and 1e-5 becomes 1e-05. JSON has no NaN or infinity, so
    // both become null.
    const Case cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {100000.0, "100000.0"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {1e-5, "1e-05"},
        {-2.5, "-2.5"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        // nlohmann's own dump writes these with one digit more than needed.
        {914.446362515413, "914.446362515413"},
        {190.2235649546828, "190.2235649546828"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_compact(json(c.value)), c.text) << c.text;
    }
}

// Every double reads back as itself, is never longer than nlohmann's form, and is laid out like it
// whenever nlohmann found digits as short (the last digit may differ: ours is the closest).
TEST(JsonFloat, RandomValuesRoundTripAndMatchDumpWhenItIsShortest) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    int shorter = 0;
    for (int i = 0; i < 200000; ++i) {
        double d;
        // Even turns read 64 random bits as a double, which reaches very large and very small
        // exponents. Odd turns divide modest integers, which gives numbers of everyday size.
        if (i % 2 == 0) {
            std::uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
            // NaN and infinity are written as null and cannot be read back as numbers.
            if (!std::isfinite(d)) continue;
        } else {
            d = static_cast<double>(rng() % 10000000) / static_cast<double>(1 + rng() % 1000);
        }
        std::string ours = to_compact(json(d));
        std::string theirs = json(d).dump();
        ASSERT_EQ(std::strtod(ours.c_str(), nullptr), d) << ours;
        ASSERT_LE(ours.size(), theirs.size()) << ours << " vs " << theirs;
        if (ours.size() == theirs.size()) {
            // Turning each digit into 9 leaves only the layout to compare: 12.5 and 12.6 both
            // become 99.9, while 1e+15 becomes 9e+99.
            auto shape = [](std::string s) {
                for (char& c : s) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
                return s;
            };
            ASSERT_EQ(shape(ours), shape(theirs)) << ours << " vs " << theirs;
        } else {
            ++shorter;
        }
    }
    EXPECT_GT(shorter, 0);  // the fixed cases above are not the only ones
}

TEST(JsonLayout, MatchesDumpForCompactAndPretty) {
    json j = {{"name", "a"},
              {"list", {1, -2, true, nullptr, 2.5, json::array(), json::object()}},
              {"nested", {{"x", {{"y", "z"}}}, {"empty", json::array()}}},
              {"big", std::uint64_t{18446744073709551615u}},
              {"neg", std::int64_t{-9223372036854775807 - 1}}};
    EXPECT_EQ(to_compact(j), j.dump());
    EXPECT_EQ(to_pretty(j), j.dump(2));
    EXPECT_EQ(to_pretty(json::object()), "{}");
    EXPECT_EQ(to_pretty(json::array()), "[]");
    EXPECT_EQ(to_pretty(json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(JsonLayout, SortedKeysByByteAndOrderedRecords) {
    json sorted;
    sorted["b"] = 1;
    sorted["\xC3\xA9"] = 2;  // é sorts after every ASCII key
    sorted["a"] = 3;
    sorted["Z"] = 4;
    // Keys compare by unsigned byte: Z is 0x5A, a is 0x61, and é starts with 0xC3.
    EXPECT_EQ(to_compact(sorted), "{\"Z\":4,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");

    ordered_json record;
    record["zeta"] = 1.0;
    record["alpha"] = "x";
    EXPECT_EQ(to_compact(record), R"({"zeta":1.0,"alpha":"x"})");
    EXPECT_EQ(to_pretty(record), "{\n  \"zeta\": 1.0,\n  \"alpha\": \"x\"\n}");
}

TEST(JsonString, EscapesLikeDumpAndReplacesBrokenUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each byte that cannot belong to a valid sequence gets its own U+FFFD, so the overlong pair
    // gives two. A good start that is cut short, E2 82, gives one for both bytes. The literal is
    // split after \xFF because the hex escape would otherwise take the b as another digit.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "\"caf\xC3\xA9 \xF0\x9F\x93\xB7\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"x\xE2\x82", "\"x\xEF\xBF\xBD\""},                             // cut short
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_compact(json(c.in)), c.out);
    }
    // Keys go through the same replacement as values.
    json keyed = {{"k\xFF", 1}};
    EXPECT_EQ(to_compact(keyed), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonParse, ValueOrMessage) {
    auto ok = parse_json(R"({"a": [1, 2.0]})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(to_compact(*ok), R"({"a":[1,2.0]})");
    auto bad = parse_json("{\"a\":");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace mirrowdale::util
