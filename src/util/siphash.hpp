#pragma once
// SipHash, the keyed 64-bit hash, with c compression and d finalisation rounds.  SipHash-2-4 is the
// reference variant; SipHash-1-3 is the faster one used for stable hashes of names and paths.
// Bytes are hashed exactly as given: a caller that must match another program's hash of a string
// feeds whatever framing bytes that program adds.

#include <array>
#include <cstdint>
#include <string_view>

namespace mirrowdale::util {

// The 128-bit key as two little-endian halves: k0 from key bytes 0..7, k1 from bytes 8..15.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    static SipKey from_bytes(const std::array<std::uint8_t, 16>& bytes);
};

std::uint64_t siphash(int c_rounds, int d_rounds, SipKey key, std::string_view data);
std::uint64_t siphash13(SipKey key, std::string_view data);
std::uint64_t siphash24(SipKey key, std::string_view data);

}  // namespace mirrowdale::util
