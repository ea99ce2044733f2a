/*
 * Pins the keyed hash to fixed outputs, so a change in key loading, block handling or round counts
 * shows up as a different value. Both tables share one key and one message generator, and their
 * lengths sit around the edges of the 8-byte block.
 */
#include "util/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirrowdale::util {
namespace {

// Key 00 01 .. 0f and messages 00 01 .. (n-1), as in the reference paper and its vector table.
const SipKey kKey = SipKey::from_bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

// Byte i has the value i, so counting(3) is 00 01 02. The NUL in front is part of the message, so
// its length must come from the string and not from a terminator.
std::string counting(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

TEST(SipHash, KeyHalvesAreLittleEndian) {
    EXPECT_EQ(kKey.k0, 0x0706050403020100ULL);
    EXPECT_EQ(kKey.k1, 0x0f0e0d0c0b0a0908ULL);
}

TEST(SipHash, TwoFourMatchesReferenceVectors) {
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
        {63, 0x958a324ceb064572ULL},
    };
    for (const auto& [n, expected] : cases) EXPECT_EQ(siphash24(kKey, counting(n)), expected) << n << " bytes";
}

// Values from an independent implementation, checked against the 2-4 vectors above first.
TEST(SipHash, OneThreeMatchesIndependentValues) {
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
        {8, 0x369095118d299a8eULL},  {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL},
        {63, 0x9d199062b7bbb3a8ULL},
    };
    for (const auto& [n, expected] : cases) EXPECT_EQ(siphash13(kKey, counting(n)), expected) << n << " bytes";
    EXPECT_EQ(siphash13(SipKey{}, ""), 0xd1fba762150c532cULL);
    EXPECT_EQ(siphash13(SipKey{}, "hello"), 0xe2e77b41cb4e1f9eULL);
    // Compression rounds come first, finalization rounds second.
    EXPECT_EQ(siphash(1, 3, kKey, "abc"), siphash13(kKey, "abc"));
}

}  // namespace
}  // namespace mirrowdale::util
