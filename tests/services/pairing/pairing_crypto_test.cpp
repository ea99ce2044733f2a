// The pairing material's readers and signers: strict base64 in both alphabets, constant-time
// comparison, SubjectPublicKeyInfo parsing, fingerprints, name and key validation, and ECDSA
// P-256 with deterministic nonces pinned by the published RFC 6979 vectors.

#include <gtest/gtest.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "services/pairing/desktop_keys.hpp"
#include "services/pairing/ecdsa.hpp"
#include "services/pairing/encoding.hpp"
#include "support/pairing_keys.hpp"

namespace mirrowdale::services::pairing {
namespace {

// Feeds the readers tables of accepted and nearly right inputs, and checks the signer against
// fixed vectors and against OpenSSL. The key tests begin with a generated desktop identity, whose
// public keys are base64 texts of DER, and then alter one property at a time so that a refusal has
// a single cause. Expected values are often optional, where an empty optional stands for a refusal
// and differs from an accepted empty result. The two hex helpers convert between vectors and raw
// bytes; unhex reads digits in pairs and ignores an odd last one.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Writes uppercase digits because the vectors below are compared as text in that case.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // The cast is needed where char is signed: 0xC9 would be -55 and its shift a negative
        // index. As an unsigned byte it gives 12 and 9, so "C9".
        out += digits[std::uint8_t(c) >> 4];
        out += digits[std::uint8_t(c) & 15];
    }
    return out;
}

TEST(PairingBase64, StandardFormIsReadStrictly) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;
    };
    // In "Zg==" the second character is 32, binary 100000, whose low four bits fall outside the
    // byte and are zero. In "Zh==" it is 33, which leaves a stray 1. Refusing that keeps one text
    // per byte string; "Zm9=" breaks the same rule with its last two bits.
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},      // padding missing
        {"Zm8", std::nullopt},     // padding missing
        {"Zg=", std::nullopt},     // padding short
        {"Zg===", std::nullopt},   // padding long
        {"Zh==", std::nullopt},    // bits left over in the last character
        {"Zm9=", std::nullopt},    // bits left over
        {"Zm 9v", std::nullopt},   // white space
        {"Zm9v\n", std::nullopt},  // trailing newline
        {"-_-_", std::nullopt},    // URL alphabet
        {"Z=g=", std::nullopt},    // padding inside
        {"====", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64(c.text);
        // Fatal, because the lines below dereference the expected value on the strength of both
        // sides agreeing.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        }
    }
    // Lengths 0, 1, 2 and 4 cover no padding, two signs and one sign. The zero byte needs an
    // explicit length, or the string would end before it.
    for (std::string bytes :
         {std::string(""), std::string("\0", 1), std::string("ab"), std::string("\xff\xfe\xfd\xfc")}) {
        EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
    }
}

TEST(PairingBase64, UrlFormIsReadStrictly) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;
    };
    // Without padding the length alone tells how much is held: two characters make one byte and
    // three make two, while the bits left over must still be zero.
    const Case cases[] = {
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"-_-_", "\xfb\xff\xbf"},
        {"Zg==", std::nullopt},  // padding is refused
        {"+/+/", std::nullopt},  // standard alphabet
        {"Zh", std::nullopt},    // leftover bits
        {"Z", std::nullopt},     // a lone character holds no byte
        {"Zm9v ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64url(c.text);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        }
    }
    std::string secret = new_pairing_secret();
    // 32 bytes are 256 bits. 42 characters carry 252 of them, so the remaining 4 need a 43rd.
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(decode_base64url(secret)->size(), 32u);
    EXPECT_NE(secret, new_pairing_secret());
}

TEST(PairingCompare, ConstantTimeEquality) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // Covers a difference in the first byte, in the last byte, after a zero byte, and in length
    // either way round. The views with a zero byte carry their length, since a plain literal would
    // stop there. Only the answers are compared here, not the time taken.
    const Case cases[] = {
        {"", "", true},        {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false},  {"ab", "abc", false}, {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
        {"xbc", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(PairingKeys, SubjectPublicKeyInfoParsing) {
    auto id = testing::make_desktop_identity();
    auto ec_der = *decode_base64(id.signing_spki);
    auto rsa_der = *decode_base64(id.encryption_spki);

    auto point = parse_p256_spki(ec_der);
    ASSERT_TRUE(point);
    // One byte 0x04 for the uncompressed form, then 32 bytes each for X and Y.
    EXPECT_EQ(point->size(), 65u);
    // A compressed key yields the same 65 bytes, so callers get one form of the point whichever
    // way the key was written.
    EXPECT_EQ(parse_p256_spki(testing::p256_spki_der(id.signing_scalar, true)), point) << "compressed form";
    EXPECT_FALSE(parse_p256_spki(rsa_der));
    EXPECT_FALSE(parse_p256_spki(ec_der + std::string("\0", 1))) << "trailing byte";
    EXPECT_FALSE(parse_p256_spki(ec_der.substr(0, ec_der.size() - 1))) << "truncated";
    std::string off_curve = ec_der;
    // The key ends with Y. For a given X at most two Y values lie on the curve, so changing the
    // lowest bit leaves the DER well formed but the point invalid.
    off_curve.back() = char(off_curve.back() ^ 1);
    EXPECT_FALSE(parse_p256_spki(off_curve)) << "point off the curve";
    std::string other_curve = ec_der;
    // Two 2-byte sequence headers, the 9-byte ecPublicKey identifier and a 2-byte header fill
    // offsets 0 to 14, so the 8-byte curve identifier lies at 15 to 22. No length changes, only
    // the curve named.
    other_curve[22] = 0x08;  // last byte of the prime256v1 OID
    EXPECT_FALSE(parse_p256_spki(other_curve));

    EXPECT_EQ(parse_rsa_spki_bits(rsa_der), 2048);
    EXPECT_FALSE(parse_rsa_spki_bits(ec_der));
    // 65537 in big-endian bytes. The explicit length keeps the zero byte in the middle from ending
    // the string.
    const std::string f4("\x01\x00\x01", 3);
    struct RsaCase {
        std::string modulus, exponent;
        std::optional<int> bits;
    };
    // Clearing the lowest bit makes the modulus even, which no product of two odd primes can be.
    std::string even = testing::odd_modulus(2048);
    even.back() = char(even.back() & 0xFE);
    // The parser's size limit lies between 4096 and 4097 bits. It does accept 1024 bits, because
    // the 2048-bit minimum belongs to validate_desktop_keys, which can then report a short key
    // with a message of its own.
    const RsaCase cases[] = {
        {testing::odd_modulus(1024), f4, 1024},
        {testing::odd_modulus(4096), f4, 4096},
        {testing::odd_modulus(4097), f4, std::nullopt},
        {testing::odd_modulus(8192), f4, std::nullopt},
        {even, f4, std::nullopt},
        {testing::odd_modulus(2048), "\x04", std::nullopt},                  // even exponent
        {testing::odd_modulus(2048), "\x01", std::nullopt},                  // exponent 1
        {testing::odd_modulus(2048), "\x03", 2048},                          // exponent 3
        {testing::odd_modulus(2048), "\x01\xff\xff\xff\xff", 2048},          // 2^33 - 1
        {testing::odd_modulus(2048), "\x02\x00\x00\x00\x01", std::nullopt},  // above 2^33
        {"\x05", "\x07", std::nullopt},                                      // modulus below the exponent
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rsa_spki_bits(testing::rsa_spki_der(c.modulus, c.exponent)), c.bits)
            << c.modulus.size() << " bytes, exponent " << hex(c.exponent);
    }
    std::string no_null = testing::rsa_spki_der(testing::odd_modulus(2048), f4);
    // The first 05 00 is the NULL that follows the RSA algorithm identifier. Replacing just its
    // tag keeps every length right, so the refusal can only come from the parameters' type.
    auto at = no_null.find(std::string("\x05\x00", 2));
    no_null[at] = 0x04;  // an empty OCTET STRING instead of NULL parameters
    EXPECT_FALSE(parse_rsa_spki_bits(no_null));
}

TEST(PairingKeys, FingerprintBindsBothTextsInOrder) {
    auto id = testing::make_desktop_identity();
    EXPECT_EQ(id.fingerprint.size(), 43u);
    // The zero byte cannot occur in base64, so it fixes where one text ends. Without it, "ab" with
    // "c" and "a" with "bc" would hash alike.
    std::string input = id.signing_spki + std::string(1, '\0') + id.encryption_spki;
    EXPECT_EQ(desktop_key_fingerprint(id.signing_spki, id.encryption_spki),
              encode_base64url(digest_bytes(sha256(input))));
    EXPECT_TRUE(validate_desktop_keys(id.signing_spki, id.encryption_spki, id.fingerprint));

    auto digest = sha256(input);
    // The first three spell the right digest differently, and the last two are well-formed digests
    // of other input. All are refused, so the fingerprint must match as text and covers the base64
    // texts in order, not the bytes they decode to.
    const std::string wrong[] = {
        encode_base64(digest_bytes(digest)),                           // standard base64 with padding
        hex(digest_bytes(digest)),                                     // hex
        id.fingerprint + "=",                                          // padded
        desktop_key_fingerprint(id.encryption_spki, id.signing_spki),  // swapped
        encode_base64url(digest_bytes(sha256(*decode_base64(id.signing_spki) + std::string(1, '\0') +
                                             *decode_base64(id.encryption_spki)))),  // over the DER
    };
    for (const auto& fp : wrong) {
        auto refused = validate_desktop_keys(id.signing_spki, id.encryption_spki, fp);
        ASSERT_FALSE(refused) << fp;
        EXPECT_EQ(refused.error().message, "Desktop key fingerprint does not match its public keys");
    }
}

TEST(PairingKeys, ValidationStepsInOrder) {
    auto id = testing::make_desktop_identity();
    const std::string f4("\x01\x00\x01", 3);
    // The modulus is synthetic and has no private key, which is enough because validation only
    // parses the public key.
    auto rsa_text = [&](int bits) { return encode_base64(testing::rsa_spki_der(testing::odd_modulus(bits), f4)); };
    // The 91-byte key leaves one byte over after 30 groups of three, so its text ends in padding
    // that can be cut off here.
    const std::string unpadded = id.signing_spki.substr(0, id.signing_spki.find('='));
    struct Case {
        std::string signing, encryption;
        std::string_view message;
    };
    // Each row passes the checks before the one it names: sizes, signing encoding and type,
    // encryption encoding and type, RSA size, then fingerprint. Every row also has a fingerprint
    // that does not fit its keys, so comparing it any earlier would change the messages. 8192 bits
    // fails in the parser, while 1024 gets as far as the minimum size.
    const Case cases[] = {
        {std::string(2049, 'A'), id.encryption_spki, "Pairing public key is too large"},
        {id.signing_spki, std::string(4097, 'A'), "Pairing public key is too large"},
        {std::string(2048, 'A'), id.encryption_spki, "Signing key must be a P-256 public key"},  // size passes
        {unpadded, id.encryption_spki, "Invalid signing public key encoding"},
        {id.encryption_spki, id.encryption_spki, "Signing key must be a P-256 public key"},
        {id.signing_spki, "not base64!", "Invalid encryption public key encoding"},
        {id.signing_spki, id.signing_spki, "Encryption key must be an RSA public key"},
        {id.signing_spki, rsa_text(8192), "Encryption key must be an RSA public key"},
        {id.signing_spki, rsa_text(1024), "Encryption key must be at least 2048-bit RSA"},
        {id.signing_spki, rsa_text(2048), "Desktop key fingerprint does not match its public keys"},
    };
    for (const auto& c : cases) {
        auto refused = validate_desktop_keys(c.signing, c.encryption, id.fingerprint);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(refused.error().kind, util::ApiErrorKind::BadRequest);
    }
    // The same kind of key as in the last row passes once its own fingerprint is supplied, so that
    // row failed on the fingerprint alone.
    std::string synthetic = rsa_text(2048);
    EXPECT_TRUE(validate_desktop_keys(id.signing_spki, synthetic, desktop_key_fingerprint(id.signing_spki, synthetic)));
}

TEST(PairingKeys, DeviceNames) {
    struct Case {
        std::string name;
        std::optional<std::string> accepted;
    };
    std::string eighty_two_byte;
    // Each "é" takes two bytes in UTF-8, so this is 80 characters in 160 bytes. Its acceptance
    // shows that the limit counts characters, not bytes.
    for (int i = 0; i < 80; ++i) eighty_two_byte += "é";
    // Trimming comes before the length check: a name of nothing but blanks is refused as empty. It
    // also covers Unicode spaces such as U+00A0 and U+2003, and leaves the space inside "Office
    // PC" alone.
    const Case cases[] = {
        {"  Office PC  ", "Office PC"},
        {"\t \u00a0Laptop\u2003", "Laptop"},
        {" \t  ", std::nullopt},
        {"", std::nullopt},
        {eighty_two_byte, eighty_two_byte},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = validate_device_name(c.name);
        ASSERT_EQ(result.has_value(), c.accepted.has_value()) << c.name;
        if (result)
            EXPECT_EQ(*result, *c.accepted);
        else
            EXPECT_EQ(result.error().message, "Device name must be between 1 and 80 characters");
    }
}

// RFC 6979, appendix A.2.5: P-256 with SHA-256.
TEST(PairingEcdsa, DeterministicNoncesMatchThePublishedVectors) {
    const std::string x = unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    auto key = P256PrivateKey::from_scalar(x);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->public_point()),
              "04"
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    struct Vector {
        std::string_view message, k, r, s;
    };
    const Vector vectors[] = {
        {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& v : vectors) {
        // Checking the nonce by itself tells an error in its derivation from one in the signature
        // arithmetic. Both functions take the message, not its digest.
        EXPECT_EQ(hex(rfc6979_nonce(x, v.message)), v.k) << v.message;
        // The signature is r followed by s, 32 bytes each, which is 128 hex digits.
        EXPECT_EQ(hex(key->sign(v.message)), std::string(v.r) + std::string(v.s)) << v.message;
    }
    // A private scalar must lie between 1 and the group order minus 1; zero is below that range
    // and 32 bytes of 0xff are above it.
    EXPECT_FALSE(P256PrivateKey::from_scalar(std::string(32, '\0')));
    EXPECT_FALSE(P256PrivateKey::from_scalar(std::string(32, '\xff')));
}

TEST(PairingEcdsa, SignaturesVerifyBothWays) {
    auto id = testing::make_desktop_identity();
    auto point = *parse_p256_spki(*decode_base64(id.signing_spki));
    const std::string challenge = new_pairing_secret();

    // OpenSSL's signature (random nonce) verifies here; a signature over another message does not.
    auto theirs = testing::openssl_sign_p256(id.signing_scalar, challenge);
    EXPECT_EQ(verify_p256(point, challenge, theirs), SignatureCheck::Valid);
    EXPECT_EQ(verify_p256(point, challenge + "\n", theirs), SignatureCheck::Invalid);
    // The signature covers the challenge's 43 characters as text, so verifying over the 32 bytes
    // they decode to must fail.
    EXPECT_EQ(verify_p256(point, *decode_base64url(challenge), theirs), SignatureCheck::Invalid);
    // The verifier expects r and s as 64 raw bytes. The same kind of signature wrapped in DER is
    // reported as OutOfRange, not as Invalid.
    EXPECT_EQ(verify_p256(point, challenge, testing::openssl_sign_p256_der(id.signing_scalar, challenge)),
              SignatureCheck::OutOfRange);
    // Neither r nor s may be zero.
    EXPECT_EQ(verify_p256(point, challenge, std::string(64, '\0')), SignatureCheck::OutOfRange);
    // Keeps the genuine r and raises s above the group order, so s alone causes the refusal.
    std::string high_s = theirs.substr(0, 32) + std::string(32, '\xff');
    EXPECT_EQ(verify_p256(point, challenge, high_s), SignatureCheck::OutOfRange);

    // Ours verifies with OpenSSL's verifier.
    auto key = P256PrivateKey::from_scalar(id.signing_scalar);
    auto ours = key->sign(challenge);
    // Signing twice gives equal bytes, because the nonce depends only on the key and the message.
    EXPECT_EQ(ours, key->sign(challenge));
    EXPECT_EQ(verify_p256(point, challenge, ours), SignatureCheck::Valid);
    auto spki = key->public_spki_der();
    // A 26-byte header and the 65-byte point. In base64, 91 bytes need 31 groups of four
    // characters, hence 124.
    EXPECT_EQ(spki.size(), 91u);
    EXPECT_EQ(encode_base64(spki).size(), 124u);
    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate variable
    // and spki keeps its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(d2i_PUBKEY(nullptr, &p, long(spki.size())), &EVP_PKEY_free);
    ASSERT_TRUE(pub);
    // OpenSSL's verifier takes a DER signature, so the raw 64 bytes are split at offset 32 into r
    // and s and encoded again.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers; freeing the signature frees them too, and
    // they must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(ours.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(ours.data()) + 32, 32, nullptr));
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which the test then has to
    // release with OPENSSL_free. The encoded copy does not depend on sig, so that can be freed
    // first.
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()), 1);
    // EVP_DigestVerify hashes the challenge itself and returns 1 only for a valid signature; other
    // results can be zero or negative, so the test compares with 1 exactly.
    EXPECT_EQ(EVP_DigestVerify(md.get(), der, std::size_t(der_len),
                               reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()),
              1);
    OPENSSL_free(der);
}

}  // namespace
}  // namespace mirrowdale::services::pairing
