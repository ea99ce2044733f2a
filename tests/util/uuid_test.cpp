/*
 * Checks that generated identifiers have the version 4 shape and do not repeat, and which texts
 * is_uuid() accepts.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace mirrowdale::util {
namespace {

TEST(Uuid, NewIsLowerCaseVersionFourAndDistinct) {
    // The third group starts with the version digit; the fourth starts with 8, 9, a or b, because
    // its top two bits are fixed to 10.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        EXPECT_TRUE(is_uuid(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, Check) {
    // The accepted texts carry version 1, so is_uuid() looks at the layout and the hex digits in
    // either case, not at the version.
    const std::pair<const char*, bool> cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456_426614174000", false},
        {"g23e4567-e89b-12d3-a456-426614174000", false},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_uuid(text), ok) << text;
}

}  // namespace
}  // namespace mirrowdale::util
