/*
 * Makes key material for pairing tests, mostly through OpenSSL, so the project's own code can be
 * checked against another implementation. A 32-byte scalar is the starting point for P-256:
 * p256_key turns it into an OpenSSL key, which the SPKI and signing functions then use. RSA public
 * keys are either generated once and shared, or assembled byte by byte from a given modulus and
 * exponent with the small DER writers. Failed checks throw std::runtime_error.
 */
#include "support/pairing_keys.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "services/pairing/desktop_keys.hpp"
#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"

namespace mirrowdale::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

std::string public_der(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    // Given a null pointer, OpenSSL allocates the output itself, hence the OPENSSL_free after
    // copying.
    int len = i2d_PUBKEY(key, &out);
    check(len > 0, "i2d_PUBKEY");
    std::string der(reinterpret_cast<char*>(out), std::size_t(len));
    OPENSSL_free(out);
    return der;
}

// The scalar must be 32 bytes long, and one that from_scalar refuses throws before OpenSSL sees
// it.
Pkey p256_key(std::string_view scalar32) {
    auto priv = services::pairing::P256PrivateKey::from_scalar(scalar32);
    check(priv.has_value(), "scalar");
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar32.data()), 32, nullptr);
    const std::string& pub = priv->public_point();
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    // The builder only refers to the number and the point pushed above, so both must live until
    // this call has copied them.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    check(ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1,
          "fromdata");
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_clear_free(d);
    return Pkey(key, &EVP_PKEY_free);
}

// RSA generation is slow, so one key serves the whole program; identities therefore differ only in
// their signing key.
const std::string& shared_rsa_spki() {
    static const std::string spki = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
        check(key != nullptr, "rsa keygen");
        Pkey owned(key, &EVP_PKEY_free);
        return services::pairing::encode_base64(public_der(key));
    }();
    return spki;
}

// Below 128 the length is a single byte. Otherwise a first byte of 0x80 plus the count of length
// bytes comes before them, highest first: 270 becomes 82 01 0E.
std::string der_length(std::size_t len) {
    if (len < 0x80) return std::string(1, char(len));
    std::string bytes;
    while (len) {
        bytes.insert(bytes.begin(), char(len & 0xFF));
        len >>= 8;
    }
    return std::string(1, char(0x80 | bytes.size())) + bytes;
}

std::string tlv(char tag, std::string_view content) {
    return std::string(1, tag) + der_length(content.size()) + std::string(content);
}

// Takes a big-endian unsigned number of at least one byte and gives it the shortest form DER
// allows. 00 00 7F shrinks to 7F, while A5 becomes 00 A5, as a set top bit would make it negative.
std::string der_integer(std::string_view bytes) {
    std::string v(bytes);
    while (v.size() > 1 && v[0] == 0 && !(std::uint8_t(v[1]) & 0x80)) v.erase(0, 1);
    if (std::uint8_t(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return tlv(0x02, v);
}

}  // namespace

DesktopIdentity make_desktop_identity() {
    DesktopIdentity id;
    // A P-256 scalar must lie between 1 and the group order minus 1, so refused draws are
    // repeated.
    while (true) {
        std::string scalar(32, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(scalar.data()), 32);
        if (services::pairing::P256PrivateKey::from_scalar(scalar)) {
            id.signing_scalar = scalar;
            break;
        }
    }
    id.signing_spki = services::pairing::encode_base64(p256_spki_der(id.signing_scalar));
    id.encryption_spki = shared_rsa_spki();
    // The fingerprint is taken over the base64 texts, not the DER bytes.
    id.fingerprint = services::pairing::desktop_key_fingerprint(id.signing_spki, id.encryption_spki);
    return id;
}

std::string rsa_spki_der(std::string_view modulus, std::string_view exponent) {
    std::string rsa_key = tlv(0x30, der_integer(modulus) + der_integer(exponent));
    // The explicit length 2 keeps the zero byte, where a string made from the bare literal would
    // end.
    std::string algorithm = tlv(0x30, tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01") + std::string("\x05\x00", 2));
    // The zero byte in front of the key is the BIT STRING's count of unused bits.
    return tlv(0x30, algorithm + tlv(0x03, std::string(1, '\0') + rsa_key));
}

// Gives a number of exactly `bits` bits, at least 1, from a repeated pattern, not from primes. For
// 2047 the size is 256 bytes and `top` is 6, so the first byte is 0x25 | 0x40 = 0x65; for 2048 it
// stays 0xA5.
std::string odd_modulus(int bits) {
    std::string bytes(std::size_t((bits + 7) / 8), '\xA5');
    int top = (bits - 1) % 8;
    bytes[0] = char((0xA5 & ((1 << top) - 1)) | (1 << top));
    bytes.back() = char(bytes.back() | 1);
    return bytes;
}

std::string p256_spki_der(std::string_view scalar32, bool compressed) {
    Pkey key = p256_key(scalar32);
    if (compressed) {
        // Changes only how the point is written: 33 bytes instead of 65.
        check(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed") == 1,
              "compressed");
    }
    return public_der(key.get());
}

std::string openssl_sign_p256_der(std::string_view scalar32, std::string_view message) {
    Pkey key = p256_key(scalar32);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    check(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1, "sign init");
    std::size_t len = 0;
    auto* data = reinterpret_cast<const unsigned char*>(message.data());
    // With no buffer this call only reports the largest size; a DER signature varies in length, so
    // the result is cut to its real one afterwards.
    check(EVP_DigestSign(md.get(), nullptr, &len, data, message.size()) == 1, "sign size");
    std::string sig(len, '\0');
    check(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size()) == 1,
          "sign");
    sig.resize(len);
    return sig;
}

std::string openssl_sign_p256(std::string_view scalar32, std::string_view message) {
    std::string der = openssl_sign_p256_der(scalar32, message);
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    check(sig != nullptr, "d2i sig");
    std::string out(64, '\0');
    // Pads on the left to 32 bytes, so r and s keep fixed places even when one is shorter.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

}  // namespace mirrowdale::testing
