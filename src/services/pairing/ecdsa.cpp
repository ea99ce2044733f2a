/*
 * Signs and verifies by turning byte strings into big numbers with bn_from and back to fixed-width
 * bytes with bn_bytes32. Signing and rfc6979_nonce share one candidate generator and differ in the
 * callback that accepts a nonce. Verification checks the signature's ranges, then the public
 * point, then the curve equation. Bad input is answered with an empty optional or a SignatureCheck
 * value, while OpenSSL failures that well-formed input cannot cause abort the process. Groups and
 * contexts are built per call, so calls share no mutable state.
 */
#include "services/pairing/ecdsa.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "services/pairing/encoding.hpp"

namespace mirrowdale::services::pairing {
namespace {

struct BnClearFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// For OpenSSL calls that return 1 on success; carrying on after a failure would compute with a
// stale or half-written number.
void ok(int rc) {
    if (rc != 1) std::abort();
}

// Allocation failures of these few small objects leave nothing sensible to answer.
template <class T>
T* must(T* p) {
    if (!p) std::abort();
    return p;
}

Group p256() { return Group(must(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1))); }
SecretBn new_bn() { return SecretBn(must(BN_new())); }
SecretBn bn_from(std::string_view bytes) {
    return SecretBn(must(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr)));
}
// Pads on the left with zeros, so the value 1 becomes 31 zero bytes and then 0x01. Without the
// padding a short r would shift s inside the 64-byte signature. A value wider than 32 bytes
// aborts.
std::string bn_bytes32(const BIGNUM* b) {
    std::string out(32, '\0');
    if (BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) std::abort();
    return out;
}

// The pointer belongs to the group and is valid only while the group lives, so callers keep the
// Group in a local beside it.
const BIGNUM* order(const EC_GROUP* group) { return EC_GROUP_get0_order(group); }

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[32];
    unsigned int len = 0;
    must(HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len));
    return {reinterpret_cast<char*>(out), len};
}

// bits2octets of RFC 6979 for a 256-bit order: the digest read as an integer, reduced mod n once.
std::string bits2octets(std::string_view digest, const BIGNUM* n, BN_CTX* ctx) {
    SecretBn z = bn_from(digest);
    // One subtraction is enough: n is above 2^255, so a 256-bit digest is below 2n.
    if (BN_cmp(z.get(), n) >= 0) ok(BN_sub(z.get(), z.get(), n));
    (void)ctx;
    return bn_bytes32(z.get());
}

// Generates candidate nonces of RFC 6979 section 3.2 in order; `accept` takes the first usable one.
template <class Accept>
void rfc6979_candidates(std::string_view x32, std::string_view digest, const BIGNUM* n, BN_CTX* ctx, Accept accept) {
    std::string h = bits2octets(digest, n, ctx);
    std::string v(32, '\x01');
    std::string k(32, '\x00');
    // The separator byte, 0x00 here and 0x01 in the second round, is part of the hashed data: 32 +
    // 1 + 32 + 32 = 97 bytes go in. Changing the order or a separator gives different nonces from
    // those of the RFC.
    k = hmac(k, v + '\x00' + std::string(x32) + h);
    v = hmac(k, v);
    k = hmac(k, v + '\x01' + std::string(x32) + h);
    v = hmac(k, v);
    while (true) {
        // One HMAC output has 256 bits, as many as n, so a single round fills a candidate and no
        // bits need shifting off.
        v = hmac(k, v);
        SecretBn candidate = bn_from(v);
        // The range tests come before accept, so the callback sees only values in [1, n-1]; sign
        // relies on that when it inverts k.
        if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), n) < 0 && accept(candidate.get())) break;
        // A refused candidate rekeys the generator before the next try, as the RFC's sequence
        // requires.
        k = hmac(k, v + '\x00');
        v = hmac(k, v);
    }
    // At this point v still holds the accepted nonce. Anyone knowing it and the signature could
    // solve s = k^-1 (e + r·d) for the private scalar d.
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(v.data(), v.size());
}

// The length is 1 + 32 + 32 = 65 for a finite point. The point at infinity encodes to a single
// byte and so aborts.
std::string point_bytes(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
    std::string out(65, '\0');
    auto len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                  reinterpret_cast<unsigned char*>(out.data()), out.size(), ctx);
    if (len != 65) std::abort();
    return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The move operations and the destructor
// must stay below it, because unique_ptr can delete only a complete type.
struct P256PrivateKey::Scalar {
    SecretBn value;
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<Scalar> scalar, std::string public_point)
    : scalar_(std::move(scalar)), public_point_(std::move(public_point)) {}
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;  // BN_clear_free wipes the scalar

std::optional<P256PrivateKey> P256PrivateKey::from_scalar(std::string_view scalar32) {
    if (scalar32.size() != 32) return std::nullopt;
    Group group = p256();
    Ctx ctx(must(BN_CTX_new()));
    SecretBn d = bn_from(scalar32);
    // Zero would give the point at infinity, and a value d of n or more would be a second spelling
    // of the key d - n.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order(group.get())) >= 0) return std::nullopt;
    Point q(must(EC_POINT_new(group.get())));
    // The third argument multiplies the curve's generator, so this computes q = d·G; the two null
    // arguments leave out the second term.
    if (EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) std::abort();
    auto scalar = std::make_unique<Scalar>(Scalar{std::move(d)});
    return P256PrivateKey(std::move(scalar), point_bytes(group.get(), q.get(), ctx.get()));
}

P256PrivateKey P256PrivateKey::generate() {
    while (true) {
        std::string bytes(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) std::abort();
        auto key = from_scalar(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        // A draw is refused about once in 2^32 times, since n lies just that little below 2^256.
        // Drawing again keeps the scalars evenly spread, where reducing modulo n would favour
        // small ones.
        if (key) return std::move(*key);
    }
}

std::string P256PrivateKey::public_spki_der() const {
    // kSequence { kSequence { id-ecPublicKey, prime256v1 }, BIT STRING (no unused bits) point }
    static constexpr unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    // The prefix has its lengths written in, so it fits only the 65-byte point that point_bytes
    // produces.
    return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) + public_point_;
}

std::string rfc6979_nonce(std::string_view scalar32, std::string_view message) {
    Group group = p256();
    Ctx ctx(must(BN_CTX_new()));
    std::string nonce;
    rfc6979_candidates(scalar32, digest_bytes(sha256(message)), order(group.get()), ctx.get(), [&](const BIGNUM* k) {
        nonce = bn_bytes32(k);
        return true;
    });
    return nonce;
}

std::string P256PrivateKey::sign(std::string_view message) const {
    Group group = p256();
    const BIGNUM* n = order(group.get());
    Ctx ctx(must(BN_CTX_new()));
    const std::string digest(digest_bytes(sha256(message)));
    std::string x32 = bn_bytes32(scalar_->value.get());
    // The digest may be n or larger here; the modular addition below reduces it.
    SecretBn e = bn_from(digest);
    SecretBn r = new_bn(), s = new_bn(), x = new_bn(), kinv = new_bn(), tmp = new_bn();
    Point kg(must(EC_POINT_new(group.get())));
    rfc6979_candidates(x32, digest, n, ctx.get(), [&](const BIGNUM* k) {
        if (EC_POINT_mul(group.get(), kg.get(), k, nullptr, nullptr, ctx.get()) != 1) std::abort();
        if (EC_POINT_get_affine_coordinates(group.get(), kg.get(), x.get(), nullptr, ctx.get()) != 1) std::abort();
        // The x coordinate is reduced modulo the field prime, which is larger than n, so it can
        // exceed n: x = n + 5 gives r = 5.
        ok(BN_nnmod(r.get(), x.get(), n, ctx.get()));
        // Returning false asks the generator for the next nonce. A zero r or s would be refused by
        // verify_p256 as out of range.
        if (BN_is_zero(r.get())) return false;
        // s = k^-1 (e + r·d) mod n
        must(BN_mod_inverse(kinv.get(), k, n, ctx.get()));
        ok(BN_mod_mul(tmp.get(), r.get(), scalar_->value.get(), n, ctx.get()));
        ok(BN_mod_add(tmp.get(), tmp.get(), e.get(), n, ctx.get()));
        ok(BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get()));
        return !BN_is_zero(s.get());
    });
    OPENSSL_cleanse(x32.data(), x32.size());
    // r and s still hold the values of the accepted nonce, because the generator stops at the
    // first callback that returns true.
    return bn_bytes32(r.get()) + bn_bytes32(s.get());
}

SignatureCheck verify_p256(std::string_view public_point, std::string_view message, std::string_view signature64) {
    // Length and ranges are judged before the public point is read, so an out-of-range signature
    // is reported as such even when the point is bad too.
    if (signature64.size() != 64) return SignatureCheck::OutOfRange;
    Group group = p256();
    const BIGNUM* n = order(group.get());
    Ctx ctx(must(BN_CTX_new()));
    SecretBn r = bn_from(signature64.substr(0, 32));
    SecretBn s = bn_from(signature64.substr(32));
    for (const BIGNUM* v : {r.get(), s.get()}) {
        // This also guarantees the inverse taken below: n is prime, so any s in [1, n-1] has one
        // and a sender's input cannot reach that abort.
        if (BN_is_zero(v) || BN_cmp(v, n) >= 0) return SignatureCheck::OutOfRange;
    }
    Point q(must(EC_POINT_new(group.get())));
    if (EC_POINT_oct2point(group.get(), q.get(), reinterpret_cast<const unsigned char*>(public_point.data()),
                           public_point.size(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), q.get()) || EC_POINT_is_on_curve(group.get(), q.get(), ctx.get()) != 1) {
        return SignatureCheck::Invalid;
    }
    // u1 = e·w, u2 = r·w with w = s^-1; valid when (u1·G + u2·Q).x ≡ r (mod n).
    SecretBn e = bn_from(digest_bytes(sha256(message)));
    // A toy case with n = 7, d = 5, k = 3, r = 2, e = 3: signing gives s = 5·(3 + 10) mod 7 = 2.
    // Then w = 4, u1 = 5, u2 = 1, and u1 + u2·d = 10 mod 7 = 3, which is k again, so the sum is
    // the signer's point.
    SecretBn w = new_bn(), u1 = new_bn(), u2 = new_bn(), x = new_bn();
    must(BN_mod_inverse(w.get(), s.get(), n, ctx.get()));
    ok(BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()));
    ok(BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()));
    Point sum(must(EC_POINT_new(group.get())));
    // The two terms can cancel out to infinity, which has no x coordinate to compare.
    if (EC_POINT_mul(group.get(), sum.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), sum.get())) {
        return SignatureCheck::Invalid;
    }
    if (EC_POINT_get_affine_coordinates(group.get(), sum.get(), x.get(), nullptr, ctx.get()) != 1) {
        return SignatureCheck::Invalid;
    }
    // Signing reduced x the same way to get r; without this step a signature whose x was n or more
    // would be refused.
    ok(BN_nnmod(x.get(), x.get(), n, ctx.get()));
    return BN_cmp(x.get(), r.get()) == 0 ? SignatureCheck::Valid : SignatureCheck::Invalid;
}

}  // namespace mirrowdale::services::pairing
