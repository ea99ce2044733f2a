/*
 * Wraps OpenSSL's hash, comparison and random generator for the pairing code, taking and giving
 * string views and strings.
 */
#include "services/pairing/encoding.hpp"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace mirrowdale::services::pairing {

Digest sha256(std::string_view bytes) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

// The view borrows the digest's bytes, so a view of a temporary must be used or copied within the
// same expression.
std::string_view digest_bytes(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may carry a null pointer, so it is answered without reaching CRYPTO_memcmp.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_pairing_secret() {
    std::array<unsigned char, 32> bytes{};
    // Without secure random bytes no secret may be handed out at all.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) std::abort();
    return encode_base64url({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace mirrowdale::services::pairing
