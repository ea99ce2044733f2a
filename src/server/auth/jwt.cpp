/*
 * Writes and checks HS256 bearer tokens. Encoding turns claims into JSON, joins the base64url
 * forms of header and payload with a dot and appends the HMAC of that text. Verification undoes
 * this in stages: split, header, signature, payload, claims, then expiry and audience. A failure
 * at any stage gives the same empty result, so callers cannot tell which check refused the token.
 * Nothing is kept between calls; the secret is passed in each time.
 */
#include "server/auth/jwt.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/base64.hpp"
#include "util/strict_json.hpp"

namespace mirrowdale::server {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The header never varies, so every token starts with the same first segment.
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> mac{};
    unsigned int len = 0;
    // An HMAC-SHA256 is 32 bytes long, which is exactly the size of `mac`, so the reported length
    // is not needed.
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.data(), &len);
    return mac;
}

// The view borrows the array, which must outlive it.
std::string_view as_text(const std::array<unsigned char, 32>& mac) {
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

std::optional<std::int64_t> as_int64(const json& v) {
    // nlohmann also answers true to `is_number_integer` for unsigned values, so this branch must
    // come first. It refuses values above 2^63 - 1, which would otherwise turn negative in the
    // cast. A number such as 1.0 is a float and gives nothing.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Reads an optional member: absent and null are both "absent"; a present value of the wrong type
// makes the whole payload unreadable (outer nullopt).
template <class T, class Read>
std::optional<std::optional<T>> optional_member(const json& object, const char* key, Read read) {
    auto it = object.find(key);
    // For the expiry, {"exp": null} gives a present but empty result, while {"exp": "5"} makes
    // `read` fail and returns the outer nullopt.
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = read(*it);
    if (!value) return std::nullopt;
    return std::optional<T>{*value};
}

std::optional<std::string> as_string(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Four members are required with exact types and three are optional; members with other names are
// ignored. Nothing is converted, so a `can_write` of 1 or "true" makes the payload unreadable.
std::optional<Claims> claims_from_json(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto member = [&](const char* key) -> const json* {
        auto it = payload.find(key);
        return it == payload.end() ? nullptr : &*it;
    };
    const json* user_id = member("user_id");
    const json* username = member("username");
    const json* access_level = member("access_level");
    const json* can_write = member("can_write");
    if (!user_id || !username || !access_level || !can_write) return std::nullopt;
    Claims claims;
    auto id = as_int64(*user_id);
    if (!id || !username->is_string() || !access_level->is_string() || !can_write->is_boolean()) {
        return std::nullopt;
    }
    claims.user_id = *id;
    claims.username = username->get<std::string>();
    claims.access_level = access_level->get<std::string>();
    claims.can_write = can_write->get<bool>();
    auto exp = optional_member<std::int64_t>(payload, "exp", as_int64);
    auto scope = optional_member<std::string>(payload, "scope", as_string);
    auto device_id = optional_member<std::string>(payload, "device_id", as_string);
    // This tests the outer layer only: it catches members of the wrong type, while absent ones
    // pass and are copied as empty below.
    if (!exp || !scope || !device_id) return std::nullopt;
    claims.exp = *exp;
    claims.scope = *scope;
    claims.device_id = *device_id;
    return claims;
}

// The registered claims that the check looks at: an expiry given as a non-negative integer is
// compared with the clock (with leeway), and an audience is never expected.
bool registered_claims_acceptable(const json& payload, std::int64_t now_seconds) {
    if (auto it = payload.find("exp"); it != payload.end()) {
        auto exp = as_int64(*it);
        // The comparison is strict: a token still passes at the second `exp` plus the leeway and
        // is refused one second later.
        if (exp && *exp >= 0 && *exp < now_seconds - kTokenLeewaySeconds) return false;
    }
    if (auto it = payload.find("aud"); it != payload.end()) {
        if (it->is_string()) return false;
        // `all_of` holds for no elements, so an empty array is refused like a list of strings. An
        // audience of another type is passed over.
        if (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
            return false;
        }
    }
    return true;
}

// The algorithm named in the token selects nothing, as verification computes HMAC-SHA256 in every
// case. The check refuses tokens that declare anything else, such as "none".
bool header_acceptable(std::string_view segment) {
    auto bytes = util::decode_base64url(segment);
    if (!bytes) return false;
    // With exceptions switched off, malformed text comes back as a discarded value, tested next.
    json header = json::parse(*bytes, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return false;
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") return false;
    auto typ = header.find("typ");
    return typ == header.end() || typ->is_null() || typ->is_string();
}

}  // namespace

std::expected<std::string, std::string> claims_json(const Claims& claims) {
    // The ordered type keeps members in insertion order, so equal claims give the same bytes and,
    // under one secret, the same token.
    ordered_json payload;
    payload["user_id"] = claims.user_id;
    payload["username"] = claims.username;
    payload["access_level"] = claims.access_level;
    payload["can_write"] = claims.can_write;
    // An absent expiry is left out, whereas an absent scope or device id is written as null.
    // `claims_from_json` reads both forms as absent.
    if (claims.exp) payload["exp"] = *claims.exp;
    payload["scope"] = claims.scope ? ordered_json(*claims.scope) : ordered_json(nullptr);
    payload["device_id"] = claims.device_id ? ordered_json(*claims.device_id) : ordered_json(nullptr);
    try {
        // `dump` throws when a string is not valid UTF-8, which a username could cause; the
        // exception becomes an error text here.
        return payload.dump();
    } catch (const ordered_json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> encode_jwt(const Claims& claims, std::string_view secret) {
    TRY(payload, claims_json(claims));
    return sign_hs256(kHeaderJson, payload, secret);
}

std::string sign_hs256(std::string_view header_json, std::string_view payload_json, std::string_view secret) {
    // The MAC covers the encoded segments and the dot between them, not the raw JSON, so
    // verification can run on the received text without encoding anything again.
    std::string signing_input = util::encode_base64url(header_json) + "." + util::encode_base64url(payload_json);
    auto mac = hmac_sha256(secret, signing_input);
    return signing_input + "." + util::encode_base64url(as_text(mac));
}

std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
    // Splitting goes from the right: "h.p.s" gives signature "s" and signed text "h.p", which then
    // splits into "h" and "p". A surplus dot ends up inside the header segment.
    auto last_dot = token.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    std::string_view signed_text = token.substr(0, last_dot);
    std::string_view signature_segment = token.substr(last_dot + 1);
    auto middle_dot = signed_text.rfind('.');
    if (middle_dot == std::string_view::npos) return std::nullopt;
    std::string_view header_segment = signed_text.substr(0, middle_dot);
    std::string_view payload_segment = signed_text.substr(middle_dot + 1);

    if (!header_acceptable(header_segment)) return std::nullopt;
    auto signature = util::decode_base64url(signature_segment);
    auto expected = hmac_sha256(secret, signed_text);
    // The sizes must match first because CRYPTO_memcmp reads 32 bytes from both sides. Its running
    // time does not depend on where the bytes differ, so it gives no hint of how much of a forged
    // signature was right.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    // Only now, with the signature confirmed, is anything of the payload looked at.
    auto payload_bytes = util::decode_base64url(payload_segment);
    if (!payload_bytes) return std::nullopt;
    // A member named twice is refused, where nlohmann would settle it by keeping the last value.
    auto payload = util::parse_strict_json(*payload_bytes);
    if (!payload) return std::nullopt;
    auto claims = claims_from_json(*payload);
    // The raw payload is passed along with the claims because `aud` is not carried over into
    // `Claims`.
    if (!claims || !registered_claims_acceptable(*payload, now_seconds)) return std::nullopt;
    return claims;
}

// Judges expiry by the current time; the overload above takes the clock as an argument, so its
// result depends on its inputs alone.
std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret) {
    return verify_jwt(token, secret, unix_now_seconds());
}

std::int64_t unix_now_seconds() {
    using namespace std::chrono;
    // Needs the wall clock, since `exp` counts seconds from the Unix epoch; a steady clock has no
    // fixed starting point.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mirrowdale::server
