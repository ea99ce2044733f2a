#pragma once
// The text forms of pairing material: public keys travel as standard base64 with "=" padding,
// secrets, challenges, fingerprints and signatures as base64url without padding (util/base64
// reads both strictly).
//
// Also here: SHA-256, the constant-time comparison every secret check uses, and the 32-byte
// random secrets of the pairing routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.hpp"

namespace mirrowdale::services::pairing {

// Standard base64 with padding and base64url without.
using util::decode_base64;
using util::decode_base64url;
using util::encode_base64;
using util::encode_base64url;

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::string_view bytes);
std::string_view digest_bytes(const Digest& digest);

// Texts of different length are unequal at once; equal lengths are compared without stopping at
// the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// 32 bytes from the secure random generator, base64url without padding (43 characters).
std::string new_pairing_secret();

}  // namespace mirrowdale::services::pairing
