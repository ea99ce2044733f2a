#pragma once
// ECDSA over P-256 with SHA-256 on OpenSSL's big-number and curve functions.  Signing derives its
// nonce deterministically (RFC 6979 with HMAC-SHA-256), so one key and one message always give
// the same signature; signatures are the fixed 64-byte form, r then s, each 32 bytes big-endian.
// Verification is plain FIPS 186-4 (no low-s rule).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::services::pairing {

// A P-256 private scalar with its public point.  The scalar is wiped when the key is dropped.
class P256PrivateKey {
public:
    // A fresh key: 32 random bytes read big-endian, drawn again until the value lies in [1, n-1].
    static P256PrivateKey generate();
    // The key of a given 32-byte big-endian scalar; nothing when it is outside [1, n-1].
    static std::optional<P256PrivateKey> from_scalar(std::string_view scalar32);

    P256PrivateKey(P256PrivateKey&&) noexcept;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
    ~P256PrivateKey();

    // The uncompressed public point (0x04, X, Y): 65 bytes.
    const std::string& public_point() const { return public_point_; }
    // The public key as DER SubjectPublicKeyInfo (91 bytes).
    std::string public_spki_der() const;

    // The 64-byte signature of SHA-256(message) with an RFC 6979 nonce.
    std::string sign(std::string_view message) const;

private:
    struct Scalar;
    P256PrivateKey(std::unique_ptr<Scalar> scalar, std::string public_point);
    std::unique_ptr<Scalar> scalar_;
    std::string public_point_;
};

// The RFC 6979 nonce for a 32-byte scalar and a message, as 32 bytes big-endian (for the tests of
// the published vectors).
std::string rfc6979_nonce(std::string_view scalar32, std::string_view message);

// Whether `signature64` (r then s, each in [1, n-1]) is a valid signature of SHA-256(message)
// under the public point (uncompressed or compressed).  A signature of another length or with r or
// s out of range is told apart: the pairing exchange answers it differently.
enum class SignatureCheck { Valid, Invalid, OutOfRange };
SignatureCheck verify_p256(std::string_view public_point, std::string_view message, std::string_view signature64);

}  // namespace mirrowdale::services::pairing
