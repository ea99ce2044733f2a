#include "server/auth/jwt.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mirrowdale::server {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The header never varies, so every token starts with the same first segment.
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

constexpr std::string_view kB64urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        out += kB64urlAlphabet[(v >> 18) & 63];
        out += kB64urlAlphabet[(v >> 12) & 63];
        out += kB64urlAlphabet[(v >> 6) & 63];
        out += kB64urlAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        out += kB64urlAlphabet[(v >> 18) & 63];
        out += kB64urlAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += kB64urlAlphabet[(v >> 18) & 63];
        out += kB64urlAlphabet[(v >> 12) & 63];
        out += kB64urlAlphabet[(v >> 6) & 63];
    }
    return out;
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict decoding: no padding, no foreign characters, and unused trailing bits must be zero, so
// that every token has exactly one spelling.
std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.data(), &len);
    return mac;
}

std::string_view as_text(const std::array<unsigned char, 32>& mac) {
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

// Parses JSON and refuses an object that names one member twice, which nlohmann would otherwise
// settle silently by keeping the last value.
std::optional<json> parse_without_duplicates(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: seen.emplace_back(); break;
            case json::parse_event_t::object_end: seen.pop_back(); break;
            case json::parse_event_t::key:
                if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), callback, false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

std::optional<std::int64_t> as_int64(const json& v) {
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
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = read(*it);
    if (!value) return std::nullopt;
    return std::optional<T>{*value};
}

std::optional<std::string> as_string(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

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
        if (exp && *exp >= 0 && *exp < now_seconds - kTokenLeewaySeconds) return false;
    }
    if (auto it = payload.find("aud"); it != payload.end()) {
        if (it->is_string()) return false;
        if (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
            return false;
        }
    }
    return true;
}

bool header_acceptable(std::string_view segment) {
    auto bytes = base64url_decode(segment);
    if (!bytes) return false;
    json header = json::parse(*bytes, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return false;
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") return false;
    auto typ = header.find("typ");
    return typ == header.end() || typ->is_null() || typ->is_string();
}

}  // namespace

std::expected<std::string, std::string> claims_json(const Claims& claims) {
    ordered_json payload;
    payload["user_id"] = claims.user_id;
    payload["username"] = claims.username;
    payload["access_level"] = claims.access_level;
    payload["can_write"] = claims.can_write;
    if (claims.exp) payload["exp"] = *claims.exp;
    payload["scope"] = claims.scope ? ordered_json(*claims.scope) : ordered_json(nullptr);
    payload["device_id"] = claims.device_id ? ordered_json(*claims.device_id) : ordered_json(nullptr);
    try {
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
    std::string signing_input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
    auto mac = hmac_sha256(secret, signing_input);
    return signing_input + "." + base64url_encode(as_text(mac));
}

std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret, std::int64_t now_seconds) {
    auto last_dot = token.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    std::string_view signed_text = token.substr(0, last_dot);
    std::string_view signature_segment = token.substr(last_dot + 1);
    auto middle_dot = signed_text.rfind('.');
    if (middle_dot == std::string_view::npos) return std::nullopt;
    std::string_view header_segment = signed_text.substr(0, middle_dot);
    std::string_view payload_segment = signed_text.substr(middle_dot + 1);

    if (!header_acceptable(header_segment)) return std::nullopt;
    auto signature = base64url_decode(signature_segment);
    auto expected = hmac_sha256(secret, signed_text);
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    // Only now, with the signature confirmed, is anything of the payload looked at.
    auto payload_bytes = base64url_decode(payload_segment);
    if (!payload_bytes) return std::nullopt;
    auto payload = parse_without_duplicates(*payload_bytes);
    if (!payload) return std::nullopt;
    auto claims = claims_from_json(*payload);
    if (!claims || !registered_claims_acceptable(*payload, now_seconds)) return std::nullopt;
    return claims;
}

std::optional<Claims> verify_jwt(std::string_view token, std::string_view secret) {
    return verify_jwt(token, secret, unix_now_seconds());
}

std::int64_t unix_now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mirrowdale::server
