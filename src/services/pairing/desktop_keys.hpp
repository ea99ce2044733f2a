#pragma once
// The identity a desktop presents when it asks to be paired: a display name, a P-256 signing key,
// an RSA encryption key (each the standard base64 of its DER SubjectPublicKeyInfo) and a
// fingerprint binding the two key texts.  The same rules guard it wherever it enters the server
// (a desktop pairing session, a pairing grant); they are pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "util/api_error.hpp"

namespace mirrowdale::services::pairing {

inline constexpr std::size_t kMaxSigningKeyText = 2048;
inline constexpr std::size_t kMaxEncryptionKeyText = 4096;

// The name without surrounding Unicode white space, 1 to 80 characters.
util::ApiResult<std::string> validate_device_name(std::string_view name);

// Size, encoding, key type and fingerprint, in that order; the first failure decides.
util::ApiResult<void> validate_desktop_keys(std::string_view signing_spki_b64, std::string_view encryption_spki_b64,
                                            std::string_view fingerprint);

// base64url (no padding) of SHA-256 over the signing-key text, one 0x00 byte and the
// encryption-key text, both exactly as sent.
std::string desktop_key_fingerprint(std::string_view signing_spki_b64, std::string_view encryption_spki_b64);

// The public point of a DER SubjectPublicKeyInfo of a P-256 key (id-ecPublicKey, named curve
// prime256v1, a point on the curve other than infinity), uncompressed; nothing otherwise.
std::optional<std::string> parse_p256_spki(std::string_view der);

// The modulus size in significant bits of a DER SubjectPublicKeyInfo of an RSA key
// (rsaEncryption with NULL parameters; modulus of at most 4096 bits, odd and above the exponent;
// exponent odd, at least 3 and below 2^33); nothing otherwise.
std::optional<int> parse_rsa_spki_bits(std::string_view der);

}  // namespace mirrowdale::services::pairing
