#pragma once
// Keys for the pairing tests, made with OpenSSL's own key generation and encoders so that the
// server's readers are checked against an independent writer: a desktop identity (a P-256
// signing key and a 2048-bit RSA encryption key with their fingerprint), SubjectPublicKeyInfo
// texts of chosen RSA moduli, and P-256 signatures with OpenSSL's random nonces.

#include <memory>
#include <string>
#include <string_view>

namespace mirrowdale::testing {

struct DesktopIdentity {
    std::string signing_scalar;   // the 32-byte private scalar
    std::string signing_spki;     // standard base64 of the DER SubjectPublicKeyInfo
    std::string encryption_spki;  // standard base64 of a 2048-bit RSA SubjectPublicKeyInfo
    std::string fingerprint;      // base64url of SHA-256(signing text, 0x00, encryption text)
};

// A fresh identity (the RSA key is generated once per process and shared).
DesktopIdentity make_desktop_identity();

// DER SubjectPublicKeyInfo of an RSA key with the given modulus and exponent (big-endian bytes),
// written by hand so that moduli OpenSSL would not generate (8192 bits, even) can be tried.
std::string rsa_spki_der(std::string_view modulus, std::string_view exponent);
// A modulus of exactly `bits` bits with both its top and bottom bits set.
std::string odd_modulus(int bits);

// A P-256 key's DER SubjectPublicKeyInfo from OpenSSL's encoder, compressed point or not.
std::string p256_spki_der(std::string_view scalar32, bool compressed = false);

// An ECDSA P-256/SHA-256 signature by OpenSSL (random nonce), as r || s (64 bytes).
std::string openssl_sign_p256(std::string_view scalar32, std::string_view message);
// The same signature in its DER form.
std::string openssl_sign_p256_der(std::string_view scalar32, std::string_view message);

}  // namespace mirrowdale::testing
