/*
 * Writes nlohmann values as text through a recursive writer and parses text back into them. One
 * template serves both key orders and both layouts: a negative indent means compact, any other is
 * the number of blanks per level. Everything is appended to one string, and the float and string
 * helpers replace what JSON cannot hold instead of failing. Parsing turns nlohmann's exceptions
 * into an error value.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace mirrowdale::util {
namespace {

// Lays out shortest digits the way nlohmann does: plain decimal while the decimal point sits
// within 15 places of the digits' start and not more than 4 places before it, else d.ddde±XX.
void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest shortest-form double, such as -1.2345678901234567e-100, takes 24 characters, so
    // it fits.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    // 1234.5 arrives as "1.2345e+03"; without the point that leaves the digits 12345 and the
    // exponent 3.
    auto e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    auto exp_text = text.substr(e_pos + 1);
    // from_chars takes a minus sign but no plus sign; with the plus left in, the exponent would
    // stay 0.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // value = 0.digits × 10^n
    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;
    if (k <= n && n <= kMaxExp) {
        // Whole numbers: 1500 has digits 15, so k = 2 and n = 4, and two zeros are added before
        // ".0".
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        // The point falls inside the digits: 12345 with n = 4 gives 1234.5.
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kMinExp < n && n <= 0) {
        // The point falls before the digits: 0.00012 has digits 12 and n = -3, hence three zeros
        // between.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // The exponent gets at least two digits: 0.00001 has n = -4, just outside the plain range,
        // and gives "1e-05".
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        int e = n - 1;
        out += e < 0 ? "e-" : "e+";
        int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
}

// Reads the UTF-8 sequence at s[i]: how many bytes it takes and whether it is well formed.  A broken
// sequence takes its longest well-formed start (at least one byte), so each becomes one U+FFFD.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return {1, true};
    std::size_t len;
    // Bounds for the next byte. The first one after the lead is tighter in four cases: E0 and F0
    // raise `lo` to shut out overlong forms, ED lowers `hi` to shut out surrogates, and F4 lowers
    // it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 and F5 upwards cannot start a sequence, so each is
        // taken alone.
        return {1, false};
    }
    for (std::size_t j = 1; j < len; ++j) {
        // The j bytes so far were good: E2 82 followed by "A" answers length 2, so both become one
        // U+FFFD and the "A" is read on its own.
        if (i + j >= s.size() || byte(i + j) < lo || byte(i + j) > hi) return {j, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {len, true};
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Each `continue` goes on with the while loop, so only characters without a short escape
        // get past the switch.
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
            continue;
        }
        auto step = utf8_step(s, i);
        if (step.valid) {
            out.append(s, i, step.length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    out += '"';
}

template <class Json>
class Writer {
public:
    Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

    // `depth` counts the containers around the value, and each one is a level of recursion.
    void value(const Json& v, int depth) {
        using T = nlohmann::detail::value_t;
        switch (v.type()) {
            case T::null: out_ += "null"; return;
            case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
            case T::number_integer: append_int(v.template get<std::int64_t>()); return;
            case T::number_unsigned: append_int(v.template get<std::uint64_t>()); return;
            case T::number_float: append_float(out_, v.template get<double>()); return;
            case T::string: append_string(out_, v.template get_ref<const std::string&>()); return;
            case T::array: array(v, depth); return;
            case T::object: object(v, depth); return;
            case T::binary:
            case T::discarded: out_ += v.dump(); return;
        }
    }

private:
    template <class I>
    void append_int(I n) {
        // The longest 64-bit integers, signed or unsigned, take 20 characters.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, res.ptr);
    }

    void newline(int depth) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth * indent_), ' ');
    }

    void array(const Json& v, int depth) {
        // Without this case the pretty form would break the line between the brackets.
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            value(element, depth + 1);
        }
        newline(depth);
        out_ += ']';
    }

    void object(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            append_string(out_, it.key());
            out_ += indent_ < 0 ? ":" : ": ";
            value(it.value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    std::string& out_;
    int indent_;
};

template <class Json>
std::string write(const Json& value, int indent) {
    std::string out;
    Writer<Json>(out, indent).value(value, 0);
    return out;
}

}  // namespace

std::string to_compact(const json& value) { return write(value, -1); }
std::string to_compact(const ordered_json& value) { return write(value, -1); }
std::string to_pretty(const json& value) { return write(value, 2); }
std::string to_pretty(const ordered_json& value) { return write(value, 2); }

std::expected<json, std::string> parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        // The text is copied, as what() points into an exception that ends with this handler.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace mirrowdale::util
