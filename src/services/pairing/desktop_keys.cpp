/*
 * Checks the two public keys and the fingerprint a desktop presents for pairing, along with its
 * device name. validate_desktop_keys() decodes each key from base64 and passes it to a parser for
 * its kind; both parsers go through read_spki(), which splits the DER into algorithm, parameters
 * and key bytes. The readers take elements off the front of a string_view, so an empty remainder
 * shows that nothing trails. Their views point into the caller's buffer, which must outlive them.
 */
#include "services/pairing/desktop_keys.hpp"

#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "services/pairing/encoding.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::pairing {
namespace {

using util::ApiError;

// ---- a strict DER reader, just enough for SubjectPublicKeyInfo -----------------------------

struct Tlv {
    std::uint8_t tag;
    std::string_view content;
};

// Reads one element from the front of `in` (definite, minimal lengths only).
std::optional<Tlv> read_tlv(std::string_view& in) {
    // On failure `in` is left untouched, as the prefix is removed only at the end.
    if (in.size() < 2) return std::nullopt;
    std::uint8_t tag = std::uint8_t(in[0]);
    std::size_t len = std::uint8_t(in[1]);
    std::size_t header = 2;
    // With the high bit set, the low seven bits say how many length bytes follow. For 82 01 22
    // count is 2, len becomes 0x0122 = 290 and header 4.
    if (len & 0x80) {
        std::size_t count = len & 0x7F;
        // Zero would be the indefinite form, which DER forbids. At most three bytes keep len below
        // 16 MiB, so the shifts can't overflow.
        if (count == 0 || count > 3 || in.size() < 2 + count) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < count; ++i) len = (len << 8) | std::uint8_t(in[2 + i]);
        // 81 7F is refused because 127 fits the short form, and 82 00 90 because of its leading
        // zero.
        if (std::uint8_t(in[2]) == 0 || len < 0x80) return std::nullopt;  // not minimal
        header += count;
    }
    // header is known to fit in the input by now, so the subtraction can't wrap around.
    if (in.size() - header < len) return std::nullopt;
    Tlv tlv{tag, in.substr(header, len)};
    in.remove_prefix(header + len);
    return tlv;
}

// Unlike a failed read_tlv(), a wrong tag has already consumed the element, so callers give up
// instead of trying another tag.
std::optional<std::string_view> read_exact(std::string_view& in, std::uint8_t tag) {
    auto tlv = read_tlv(in);
    if (!tlv || tlv->tag != tag) return std::nullopt;
    return tlv->content;
}

constexpr std::uint8_t kSequence = 0x30, kOid = 0x06, kBitString = 0x03, kInteger = 0x02, kNullTag = 0x05;
// A string_view made from a literal ends at the first zero byte; none of these three identifiers
// contains one.
constexpr std::string_view kOidEcPublicKey = "\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view kOidPrime256v1 = "\x2a\x86\x48\xce\x3d\x03\x01\x07";
constexpr std::string_view kOidRsaEncryption = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";

struct Spki {
    std::string_view algorithm;
    std::string_view params_der;  // the whole parameters element, tag included
    std::string_view key_bits;    // the BIT STRING's bytes after its unused-bits octet
};

std::optional<Spki> read_spki(std::string_view der) {
    auto outer = read_exact(der, kSequence);
    // Leftover bytes are refused here and at the inner levels, so extra data can't ride along with
    // a valid key.
    if (!outer || !der.empty()) return std::nullopt;
    std::string_view body = *outer;
    auto algorithm_seq = read_exact(body, kSequence);
    auto bits = read_exact(body, kBitString);
    // The first octet of a BIT STRING counts its unused bits. Keys are whole bytes, so it must be
    // 0, and the emptiness test has to precede the indexing.
    if (!algorithm_seq || !bits || !body.empty() || bits->empty() || (*bits)[0] != 0) return std::nullopt;
    std::string_view alg = *algorithm_seq;
    auto oid = read_exact(alg, kOid);
    if (!oid) return std::nullopt;
    // Reading the identifier has moved `alg` past it, so what remains is the parameters, tag
    // included.
    Spki spki{*oid, alg, bits->substr(1)};
    std::string_view params = alg;
    if (!read_tlv(params) || !params.empty()) return std::nullopt;  // exactly one parameters element
    return spki;
}

// A positive DER INTEGER in minimal form.
std::optional<std::string_view> read_positive_integer(std::string_view& in) {
    auto value = read_exact(in, kInteger);
    // A set high bit in the first byte means a negative number in DER.
    if (!value || value->empty() || (std::uint8_t((*value)[0]) & 0x80)) return std::nullopt;
    // A leading zero is allowed only where it keeps the number positive: 00 80 passes and 00 7F
    // does not. A lone 00 passes too, and the oddness tests in parse_rsa_spki_bits() refuse it.
    if (value->size() > 1 && (*value)[0] == 0 && !(std::uint8_t((*value)[1]) & 0x80)) return std::nullopt;
    return value;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Gives null if allocation fails, which the caller checks. The cast to int holds because
// read_tlv() limits an element to under 16 MiB.
Bn to_bn(std::string_view bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
}

std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
        // count as one character.
        if ((std::uint8_t(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// Answers the point in uncompressed form whatever encoding the key used, or nothing if the input
// is not a valid P-256 key.
std::optional<std::string> parse_p256_spki(std::string_view der) {
    auto spki = read_spki(der);
    if (!spki || spki->algorithm != kOidEcPublicKey) return std::nullopt;
    std::string_view params = spki->params_der;
    auto curve = read_exact(params, kOid);
    if (!curve || *curve != kOidPrime256v1) return std::nullopt;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                              &EC_GROUP_free);
    if (!group) return std::nullopt;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), &EC_POINT_free);
    if (!point) return std::nullopt;
    const auto& bits = spki->key_bits;
    if (bits.empty() || bits[0] == 0) return std::nullopt;  // the lone 0x00 would be infinity
    // Decoding also takes compressed points, so a 33-byte key is accepted here and expanded below.
    if (EC_POINT_oct2point(group.get(), point.get(), reinterpret_cast<const unsigned char*>(bits.data()), bits.size(),
                           nullptr) != 1 ||
        EC_POINT_is_at_infinity(group.get(), point.get()) ||
        EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
        return std::nullopt;
    }
    // One form byte and two 32-byte coordinates make 65.
    std::string out(65, '\0');
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr) != 65) {
        return std::nullopt;
    }
    return out;
}

// Answers the modulus size in bits. It sets only the upper limit; validate_desktop_keys() applies
// the lower one, so that a short key gets its own message.
std::optional<int> parse_rsa_spki_bits(std::string_view der) {
    auto spki = read_spki(der);
    if (!spki || spki->algorithm != kOidRsaEncryption) return std::nullopt;
    std::string_view params = spki->params_der;
    auto null_params = read_exact(params, kNullTag);
    if (!null_params || !null_params->empty()) return std::nullopt;
    std::string_view key = spki->key_bits;
    auto seq = read_exact(key, kSequence);
    // The key bytes hold a SEQUENCE of their own, with the modulus first and then the exponent,
    // and nothing after either level.
    if (!seq || !key.empty()) return std::nullopt;
    std::string_view fields = *seq;
    auto modulus = read_positive_integer(fields);
    auto exponent = read_positive_integer(fields);
    if (!modulus || !exponent || !fields.empty()) return std::nullopt;
    Bn n = to_bn(*modulus), e = to_bn(*exponent);
    if (!n || !e) return std::nullopt;
    const int bits = BN_num_bits(n.get());
    Bn limit(BN_new());
    if (!limit || BN_set_bit(limit.get(), 33) != 1) return std::nullopt;
    // The exponent must be odd, at least 3 and below 2^33: an odd number of two or more bits can't
    // be 1. The modulus must be odd, larger than the exponent and at most 4096 bits long.
    const bool acceptable = bits <= 4096 && BN_is_odd(n.get()) && BN_cmp(n.get(), e.get()) > 0 && BN_is_odd(e.get()) &&
                            BN_num_bits(e.get()) >= 2 && BN_cmp(e.get(), limit.get()) < 0;
    if (!acceptable) return std::nullopt;
    return bits;
}

util::ApiResult<std::string> validate_device_name(std::string_view name) {
    std::string_view trimmed = util::trim_unicode_white_space(name);
    // Counted after trimming, so a name of blanks alone is refused as empty, and the limit is in
    // characters, not bytes.
    const std::size_t count = count_characters(trimmed);
    if (count == 0 || count > 80) {
        return std::unexpected(ApiError::bad_request("Device name must be between 1 and 80 characters"));
    }
    return std::string(trimmed);
}

std::string desktop_key_fingerprint(std::string_view signing_spki_b64, std::string_view encryption_spki_b64) {
    std::string input;
    input.reserve(signing_spki_b64.size() + 1 + encryption_spki_b64.size());
    // The NUL marks where the first key ends; without it "ab" with "c" and "a" with "bc" would
    // hash alike. The hash covers the base64 text, not the decoded keys, so another spelling of
    // the same key gives another fingerprint.
    input.append(signing_spki_b64).push_back('\0');
    input.append(encryption_spki_b64);
    return encode_base64url(digest_bytes(sha256(input)));
}

util::ApiResult<void> validate_desktop_keys(std::string_view signing_spki_b64, std::string_view encryption_spki_b64,
                                            std::string_view fingerprint) {
    auto refuse = [](const char* message) { return std::unexpected(ApiError::bad_request(message)); };
    // Comes before decoding, so oversized text costs no parsing work.
    if (signing_spki_b64.size() > kMaxSigningKeyText || encryption_spki_b64.size() > kMaxEncryptionKeyText) {
        return refuse("Pairing public key is too large");
    }
    auto signing = decode_base64(signing_spki_b64);
    if (!signing) return refuse("Invalid signing public key encoding");
    if (!parse_p256_spki(*signing)) return refuse("Signing key must be a P-256 public key");
    auto encryption = decode_base64(encryption_spki_b64);
    if (!encryption) return refuse("Invalid encryption public key encoding");
    auto bits = parse_rsa_spki_bits(*encryption);
    if (!bits) return refuse("Encryption key must be an RSA public key");
    if (*bits < 2048) return refuse("Encryption key must be at least 2048-bit RSA");
    // Comes last, once both keys are known to be well formed, and uses the texts exactly as they
    // were received.
    if (!constant_time_equal(desktop_key_fingerprint(signing_spki_b64, encryption_spki_b64), fingerprint)) {
        return refuse("Desktop key fingerprint does not match its public keys");
    }
    return {};
}

}  // namespace mirrowdale::services::pairing
