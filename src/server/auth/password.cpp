/*
 * Checks a new password against a fixed list of rules, makes a salted Argon2 hash of a password,
 * and tests a password against a stored hash. The rules work on characters decoded once from the
 * text, while hashing and verifying take its raw bytes. Hashing does not apply the rules, so a
 * caller that wants both must check first. Nothing is kept between calls except one dummy hash,
 * which gives a login without a stored hash something to verify against.
 */
#include "server/auth/password.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "server/unicode_case.hpp"

namespace mirrowdale::server {
namespace {

// These go into each new hash string. Verification takes its costs from the stored string, so
// changing them leaves existing hashes valid, but the dummy hash then costs differently from older
// ones.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryCostKib = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Decodes UTF-8 into scalar values; a byte that starts no valid sequence counts as one character.
std::vector<char32_t> scalar_values(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = std::uint8_t(text[i]);
        // The high bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes.
        // A stray continuation byte such as 0x80 matches no case and gives 0.
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + std::size_t(len) > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the first byte, 0x1F for two bytes down to 0x07 for
        // four. For 0xC3 0xA9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = len == 1 ? b : char32_t(b & (0x7F >> len));
        bool valid = true;
        for (int k = 1; k < len; ++k) {
            auto cont = std::uint8_t(text[i + std::size_t(k)]);
            if ((cont & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Only the first byte is given up, so a good character after it still counts: 0xC3
        // followed by 'A' yields U+FFFD and 'A'.
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += std::size_t(len);
    }
    return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

struct Rule {
    bool (*holds)(const std::vector<char32_t>&);
    const char* message;
};

// The predicate is a template argument so that each instance is a plain function that fits
// `Rule::holds`.
template <bool (*Pred)(char32_t)>
bool any_of(const std::vector<char32_t>& chars) {
    for (char32_t c : chars) {
        if (Pred(c)) return true;
    }
    return false;
}

// The order decides which message is shown: "abc" breaks three rules but reports only its length.
const std::array<Rule, 4> RULES = {{
    {[](const std::vector<char32_t>& chars) { return chars.size() >= 8; },
     "Password must be at least 8 characters"},
    {any_of<is_unicode_uppercase>, "Password must contain at least one uppercase letter"},
    {any_of<is_unicode_lowercase>, "Password must contain at least one lowercase letter"},
    {any_of<is_ascii_digit>, "Password must contain at least one number"},
}};

// The Argon2 variant a PHC string names, or nothing for another algorithm.
std::optional<argon2_type> argon2_variant(std::string_view stored) {
    struct Prefix {
        std::string_view text;
        argon2_type type;
    };
    // The closing '$' keeps "$argon2i" from matching an argon2id string, so the order of the
    // entries does not matter.
    static constexpr std::array<Prefix, 3> kPrefixes = {{
        {"$argon2id$", Argon2_id},
        {"$argon2i$", Argon2_i},
        {"$argon2d$", Argon2_d},
    }};
    for (const auto& p : kPrefixes) {
        if (stored.starts_with(p.text)) return p.type;
    }
    return std::nullopt;
}

// "$<id>$..." with an identifier of lower-case letters, digits and hyphens: the outer shape
// every PHC string has.
bool looks_like_phc(std::string_view stored) {
    if (!stored.starts_with('$')) return false;
    auto end = stored.find('$', 1);
    // The identifier starts at index 1, hence `end - 1`: in "$2b$12" the second '$' is at 3 and
    // the length is 2. Without a second '$' the whole rest is taken as the identifier.
    std::string_view id = stored.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (id.empty() || id.size() > 32) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> password_policy_violation(std::string_view password) {
    auto chars = scalar_values(password);
    for (const auto& rule : RULES) {
        if (!rule.holds(chars)) return std::string(rule.message);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
    std::array<unsigned char, kSaltBytes> salt{};
    // A failed random source ends the call here, before the zero-filled array could serve as a
    // salt.
    if (RAND_bytes(salt.data(), int(salt.size())) != 1) {
        return std::unexpected(std::string("Password hashing error: the random source failed"));
    }
    std::string encoded(argon2_encodedlen(kTimeCost, kMemoryCostKib, kParallelism, kSaltBytes, kHashBytes, Argon2_id),
                        '\0');
    int rc = argon2id_hash_encoded(kTimeCost, kMemoryCostKib, kParallelism, password.data(), password.size(),
                                   salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        return std::unexpected(fmt::format("Password hashing error: {}", argon2_error_message(rc)));
    }
    // The buffer has room for the C terminator, which must not become part of the stored text.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

std::expected<bool, std::string> verify_password_hash(std::string_view password, std::string_view stored) {
    auto variant = argon2_variant(stored);
    if (!variant) {
        if (looks_like_phc(stored)) return false;  // a PHC string of an algorithm we do not speak
        return std::unexpected(std::string("Invalid stored hash: password hash string invalid"));
    }
    const std::string encoded(stored);  // the library wants a terminated string
    int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), *variant);
    if (rc == ARGON2_OK) return true;
    // Only a stored string that Argon2 cannot parse is an error; a mismatch falls through to
    // false.
    if (rc == ARGON2_DECODING_FAIL) {
        return std::unexpected(fmt::format("Invalid stored hash: {}", argon2_error_message(rc)));
    }
    return false;
}

void spend_password_verification(std::string_view password) {
    // Built once, on the first call, while concurrent first callers wait for it; later calls pay
    // for the verification alone.
    static const std::string dummy = [] {
        std::array<unsigned char, 24> random{};
        RAND_bytes(random.data(), int(random.size()));
        return hash_password(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()))
            .value_or(std::string());
    }();
    if (!dummy.empty()) (void)verify_password_hash(password, dummy);
}

}  // namespace mirrowdale::server
