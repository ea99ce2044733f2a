/*
 * Turns the raw query of a request into typed values for a fixed set of known keys. A route calls
 * read or read_exact once and then asks the resulting object for text, integers or booleans;
 * absence is an empty optional, while a bad value becomes a ready 400 response. Keys are compared
 * in decoded form without being built, and values are decoded once, when they are stored. Numbers
 * and booleans are checked only when asked for, so a malformed value nobody reads is not refused.
 */
#include "server/query_fields.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "server/extract.hpp"

namespace mirrowdale::server {

namespace {

http::Response query_refusal(std::string reason) {
    return plain_refusal(400, fmt::format("Failed to deserialize query string: {}", reason));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hands each byte of the decoded form of `raw` to `emit`; false at a broken escape.
template <class Emit>
bool decode_each(std::string_view raw, Emit&& emit) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            // Both digits must be present: "%41" passes with i at 0 and size 3, while "%4" fails.
            // Bytes emitted before a failure are not taken back, so callers have to discard them.
            if (i + 2 >= raw.size()) return false;
            const int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
            if (hi < 0 || lo < 0) return false;
            emit(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment skips the percent sign.
            i += 2;
        } else {
            emit(c == '+' ? ' ' : c);
        }
    }
    return true;
}

// Meant for text that parse_signed_decimal has refused; it parses again only to choose the
// message. A lone sign, "12x" and "+-5" all end at the last line.
std::string field_integer_problem(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::int64_t value = 0;
    auto digits = text.front() == '+' || text.front() == '-' ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    return "invalid digit found in string";
}

}  // namespace

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is removed by hand; without this check
        // "+-5" would then be read as -5.
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first foreign character, so "12x" is caught only by
    // comparing the end.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string decode_query_text(std::string_view raw) {
    std::string out;
    // Decoding never lengthens the text, so one allocation is enough.
    out.reserve(raw.size());
    const bool whole = decode_each(raw, [&out](char c) { out.push_back(c); });
    // Replaces the partial output as a whole: "a+b%zz" keeps its plus sign too.
    if (!whole) out.assign(raw);
    return out;
}

bool query_text_equals(std::string_view raw, std::string_view text) {
    std::size_t at = 0;
    bool same = true;
    // Walked to the end even after a difference: a broken escape further on makes the text the
    // one as sent.
    const bool whole = decode_each(raw, [&](char c) {
        // The bounds test comes before the index, as the decoded form may be longer than `text`;
        // the count then catches one that is shorter.
        same = same && at < text.size() && text[at] == c;
        ++at;
    });
    if (!whole) return raw == text;
    return same && at == text.size();
}

std::expected<QueryFields, http::Response> QueryFields::read(const http::Request& request,
                                                             std::initializer_list<std::string_view> known) {
    QueryFields fields;
    std::optional<http::Response> refusal;
    for_each_query_field(request.raw_query, [&](const RawQueryField& field) {
        // The walk cannot be stopped from inside, so later fields are passed over and the first
        // refusal stands.
        if (refusal) return;
        const std::string_view* name = nullptr;
        for (const auto& k : known)
            if (!name && query_text_equals(field.key, k)) name = &k;
        if (!name) return;
        // The lookup uses the known name, not the key as sent, so "a=1&%61=2" is a duplicate of
        // `a`.
        if (fields.find(*name)) {
            refusal = query_refusal(fmt::format("duplicate field `{}`", *name));
            return;
        }
        fields.fields_.push_back(Field{*name, decode_query_text(field.value)});
    });
    if (refusal) return std::unexpected(std::move(*refusal));
    return fields;
}

std::expected<QueryFields, http::Response> QueryFields::read_exact(const http::Request& request,
                                                                   std::initializer_list<std::string_view> known) {
    // This pass runs before any value is stored, so an unknown key is reported ahead of a
    // duplicate one, even when the duplicate comes first in the query.
    std::optional<std::string> unknown;
    for_each_query_field(request.raw_query, [&](const RawQueryField& field) {
        if (unknown) return;
        bool named = false;
        for (const auto& k : known) named = named || query_text_equals(field.key, k);
        if (!named) unknown = decode_query_text(field.key);
    });
    if (unknown) {
        std::vector<std::string> expected;
        for (const auto& k : known) expected.push_back(fmt::format("`{}`", k));
        return std::unexpected(
            query_refusal(fmt::format("unknown field `{}`, expected one of {}", *unknown, fmt::join(expected, ", "))));
    }
    return read(request, known);
}

const QueryFields::Field* QueryFields::find(std::string_view key) const {
    for (const auto& field : fields_)
        if (field.key == key) return &field;
    return nullptr;
}

std::optional<std::string> QueryFields::text(std::string_view key) const {
    const Field* field = find(key);
    if (!field) return std::nullopt;
    return field->value;
}

std::optional<std::string> QueryFields::take_text(std::string_view key) {
    for (auto& field : fields_)
        if (field.key == key) return std::exchange(field.value, std::nullopt);
    return std::nullopt;
}

std::expected<std::optional<std::int64_t>, http::Response> QueryFields::integer(std::string_view key) const {
    auto raw = text(key);
    // An absent key is a success without a value, but "n=" is present with empty text and is
    // refused below.
    if (!raw) return std::optional<std::int64_t>{};
    if (auto value = parse_signed_decimal(*raw)) return std::optional<std::int64_t>{*value};
    return std::unexpected(query_refusal(fmt::format("{}: {}", key, field_integer_problem(*raw))));
}

// The comparison is exact, so "True", "1" and a key given without a value are all refused; only an
// absent key gives no value.
std::expected<std::optional<bool>, http::Response> QueryFields::boolean(std::string_view key) const {
    auto raw = text(key);
    if (!raw) return std::optional<bool>{};
    if (*raw == "true") return std::optional<bool>{true};
    if (*raw == "false") return std::optional<bool>{false};
    return std::unexpected(query_refusal(fmt::format("{}: provided string was not `true` or `false`", key)));
}

}  // namespace mirrowdale::server
