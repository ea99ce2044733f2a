#pragma once
// The text forms of pairing material, read strictly: public keys travel as standard base64 with
// "=" padding, secrets, challenges, fingerprints and signatures as base64url without padding.  A
// reader refuses white space, a wrong alphabet, missing or extra padding and non-zero bits left
// over in the last character, so that every byte string has exactly one accepted text.
//
// Also here: SHA-256, the constant-time comparison every secret check uses, and the 32-byte
// random secrets of the pairing routes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::services::pairing {

std::string encode_base64(std::string_view bytes);
std::string encode_base64url(std::string_view bytes);

// Standard alphabet, padding to a multiple of four required.
std::optional<std::string> decode_base64(std::string_view text);
// URL alphabet ("-", "_"), no padding.
std::optional<std::string> decode_base64url(std::string_view text);

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::string_view bytes);
std::string_view digest_bytes(const Digest& digest);

// Texts of different length are unequal at once; equal lengths are compared without stopping at
// the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// 32 bytes from the secure random generator, base64url without padding (43 characters).
std::string new_pairing_secret();

}  // namespace mirrowdale::services::pairing
