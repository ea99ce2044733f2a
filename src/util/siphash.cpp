/*
 * Hashes a byte string under a 128-bit key, with the round counts chosen by the caller. The key
 * seeds four 64-bit words, each 8-byte block is absorbed into them, and a closing block with the
 * length precedes the final rounds.
 */
#include "util/siphash.hpp"

#include <bit>
#include <cstring>

namespace mirrowdale::util {
namespace {

// Reads n bytes, at most 8, lowest first on any host byte order: 01 02 gives 0x0201, and n = 0
// gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    // The order of the statements matters, as later ones read words that earlier ones changed.
    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

}  // namespace

SipKey SipKey::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    return {load_le(bytes.data(), 8), load_le(bytes.data() + 8, 8)};
}

std::uint64_t siphash(int c_rounds, int d_rounds, SipKey key, std::string_view data) {
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
            key.k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // For 11 bytes full is 8, leaving 3 for the last block. At most 7 are ever left, so the length
    // byte overlaps none.
    const std::size_t full = data.size() - data.size() % 8;
    for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le(p + i, 8), c_rounds);
    // The last block holds the remaining bytes and the length's low byte at the top.
    std::uint64_t last = load_le(p + full, data.size() - full) | (static_cast<std::uint64_t>(data.size() & 0xff) << 56);
    // Absorbed even when no bytes remain, so empty input still runs a block.
    s.absorb(last, c_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(SipKey key, std::string_view data) { return siphash(1, 3, key, data); }
std::uint64_t siphash24(SipKey key, std::string_view data) { return siphash(2, 4, key, data); }

}  // namespace mirrowdale::util
