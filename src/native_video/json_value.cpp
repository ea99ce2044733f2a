/*
 * Parses JSON text into a JValue tree and reads typed values out of it, with error texts that name
 * what was found and what was expected. parse_json_value builds the tree through JValueTree, which
 * keeps duplicate members and separates negative from non-negative integers; the readers and
 * RecordMembers depend on both. RecordMembers::from sorts an object's or array's values into named
 * fields, and the read functions then convert single values. Failures come back as strings in
 * std::expected. A few small writers go the other way and produce JSON text.
 */
#include "native_video/json_value.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/strict_json.hpp"

namespace mirrowdale::native_video {

namespace {

// At most 127 arrays and objects open at once, as the helper's writer allows.
constexpr std::size_t kMaxDepth = 127;

// The tree of JValues, keeping every member in arrival order, duplicates included.
struct JValueTree {
    using Node = JValue;

    static JValue value(std::nullptr_t) { return {}; }
    static JValue value(bool b) {
        JValue v;
        v.kind = JValue::Kind::Bool;
        v.boolean = b;
        return v;
    }
    // Non-negative numbers are stored as Uint, so in trees built here Int holds negative numbers
    // only. read_u64, read_u32 and read_i32 rely on this and do not check the sign again.
    static JValue value(std::int64_t i) {
        if (i >= 0) return value(static_cast<std::uint64_t>(i));
        JValue v;
        v.kind = JValue::Kind::Int;
        v.integer = i;
        return v;
    }
    static JValue value(std::uint64_t u) {
        JValue v;
        v.kind = JValue::Kind::Uint;
        v.unsigned_integer = u;
        return v;
    }
    // The spelling from the input is kept beside the number so that describe can quote it
    // unchanged: 1.50 stays 1.50.
    static JValue value(double f, const std::string& as_written) {
        JValue v;
        v.kind = JValue::Kind::Float;
        v.floating = f;
        v.text = as_written;
        return v;
    }
    static JValue value(std::string&& s) {
        JValue v;
        v.kind = JValue::Kind::String;
        v.text = std::move(s);
        return v;
    }
    static JValue container(bool object) {
        JValue v;
        v.kind = object ? JValue::Kind::Object : JValue::Kind::Array;
        return v;
    }
    static bool is_array(const JValue& v) { return v.is_array(); }
    // Returns the address of the stored element and not of the argument, so whatever is written
    // through it lands in the tree.
    static JValue* append(JValue& array, JValue v) { return &array.items.emplace_back(std::move(v)); }
    // A repeated key gets an entry of its own and overwrites nothing, which lets
    // RecordMembers::from see and refuse duplicates. The new member starts out as null.
    JValue* member(JValue& object, std::string&& key, bool) {
        return &object.members.emplace_back(std::move(key), JValue{}).second;
    }
    bool is_map(std::size_t, std::string_view) const { return false; }
};

// nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
// parsing value - unexpected end of input; expected ..." → "<cause> at line 1 column 5".
std::string reword(std::string_view what) {
    // These stand when the message holds no readable position.
    std::string line = "1", column = "1";
    auto at = what.find("at line ");
    if (at != std::string_view::npos) {
        auto comma = what.find(", column ", at);
        auto colon = what.find(':', comma == std::string_view::npos ? at : comma);
        if (comma != std::string_view::npos && colon != std::string_view::npos) {
            line = std::string(what.substr(at + 8, comma - at - 8));
            column = std::string(what.substr(comma + 9, colon - comma - 9));
        }
    }
    std::string cause;
    // This test must come first, because "unexpected end of input" contains "expected end of
    // input". In the other order, text that was cut short would be reported as having trailing
    // characters.
    if (what.find("unexpected end of input") != std::string_view::npos)
        cause = "EOF while parsing a value";
    else if (what.find("expected end of input") != std::string_view::npos)
        cause = "trailing characters";
    else {
        // Searching from the position onward finds the colon that closes it, and the text after
        // that colon becomes the cause. Without such a colon the whole message is used.
        auto colon = what.find(": ", at == std::string_view::npos ? 0 : at);
        cause = std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
    }
    return fmt::format("{} at line {} column {}", cause, line, column);
}

}  // namespace

std::expected<JValue, std::string> parse_json_value(std::string_view text) {
    JValueTree tree;
    auto root = util::build_json_tree(text, tree, kMaxDepth);
    if (root) return std::move(*root);
    if (root.error().kind == util::StrictJsonError::Kind::TooDeep)
        return std::unexpected(std::string("recursion limit exceeded at line 1 column 1"));
    if (root.error().detail.empty()) return std::unexpected(std::string("invalid JSON at line 1 column 1"));
    return std::unexpected(reword(root.error().detail));
}

// Going through the JSON library gives the text its quotes and escapes, so the result can be
// placed in a larger document as it is.
std::string json_string(std::string_view text) { return util::to_compact(util::ordered_json(std::string(text))); }
std::string json_double(double value) { return util::to_compact(util::ordered_json(value)); }
// An absent value is written as the bare word null, whereas the text "null" would come out in
// quotes.
std::string json_optional_string(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
std::string json_optional_double(const std::optional<double>& value) { return value ? json_double(*value) : "null"; }

std::string describe(const JValue& v) {
    switch (v.kind) {
        case JValue::Kind::Null:
            return "null";
        case JValue::Kind::Bool:
            return fmt::format("boolean `{}`", v.boolean);
        case JValue::Kind::Int:
            return fmt::format("integer `{}`", v.integer);
        case JValue::Kind::Uint:
            return fmt::format("integer `{}`", v.unsigned_integer);
        case JValue::Kind::Float:
            return fmt::format("floating point `{}`", v.text);
        case JValue::Kind::String:
            // dump adds quotes and escapes, so control characters in the input cannot break up the
            // error line.
            return fmt::format("string {}", nlohmann::json(v.text).dump());
        case JValue::Kind::Array:
            return "sequence";
        case JValue::Kind::Object:
            return "map";
    }
    return "value";
}

// Used when the kind of value is wrong, while a number of the right kind but out of range is
// called an invalid value. The string a, where a u64 is wanted, gives: invalid type: string "a",
// expected u64.
std::string invalid_type(const JValue& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Floats are refused even when they are whole, so 3.0 is an invalid type here. A negative integer
// is an invalid value.
std::expected<std::uint64_t, std::string> read_u64(const JValue& v) {
    if (v.kind == JValue::Kind::Uint) return v.unsigned_integer;
    if (v.kind == JValue::Kind::Int)
        return std::unexpected(fmt::format("invalid value: {}, expected u64", describe(v)));
    return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const JValue& v) {
    if (v.kind == JValue::Kind::Uint) {
        // The range is checked before narrowing, so 4294967296 is refused and does not wrap round
        // to 0.
        if (v.unsigned_integer <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v.unsigned_integer);
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
    }
    if (v.kind == JValue::Kind::Int)
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
    return std::unexpected(invalid_type(v, "u32"));
}

std::expected<std::int32_t, std::string> read_i32(const JValue& v) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (v.kind == JValue::Kind::Uint) {
        // The limit is cast to the unsigned type so that both sides compare without a sign
        // conversion.
        if (v.unsigned_integer <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(v.unsigned_integer);
        return std::unexpected(fmt::format("invalid value: {}, expected i32", describe(v)));
    }
    if (v.kind == JValue::Kind::Int) {
        // Only the lower limit needs a check, because Int values from the parser are negative.
        if (v.integer >= lo) return static_cast<std::int32_t>(v.integer);
        return std::unexpected(fmt::format("invalid value: {}, expected i32", describe(v)));
    }
    return std::unexpected(invalid_type(v, "i32"));
}

// Integers are accepted as well, but those beyond 2 to the power of 53 may lose precision:
// 9007199254740993 becomes 9007199254740992.
std::expected<double, std::string> read_f64(const JValue& v) {
    switch (v.kind) {
        case JValue::Kind::Float:
            return v.floating;
        case JValue::Kind::Uint:
            return static_cast<double>(v.unsigned_integer);
        case JValue::Kind::Int:
            return static_cast<double>(v.integer);
        default:
            return std::unexpected(invalid_type(v, "f64"));
    }
}

std::expected<bool, std::string> read_bool(const JValue& v) {
    if (v.kind == JValue::Kind::Bool) return v.boolean;
    return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> read_string(const JValue& v) {
    if (v.kind == JValue::Kind::String) return v.text;
    return std::unexpected(invalid_type(v, "a string"));
}

// Two words a and b give: one of `a`, `b`. An empty list leaves just the opening words.
std::string one_of(const std::vector<std::string_view>& words) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", words[i]);
    return out;
}

// Accepts a word as a plain string or as an object whose single key is the word and whose value is
// null or an empty object. Both "fit" and {"fit": null} read as fit, provided the list contains
// it. A repeated key counts as two members and is refused.
std::expected<std::string, std::string> read_word(const JValue& v, const std::vector<std::string_view>& words) {
    const std::string* word = nullptr;
    if (v.kind == JValue::Kind::String) {
        word = &v.text;
    } else if (v.kind == JValue::Kind::Object) {
        if (v.members.size() != 1) return std::unexpected(invalid_type(v, "string or map"));
        const JValue& inner = v.members.front().second;
        bool unit = inner.is_null() || (inner.is_object() && inner.members.empty());
        if (!unit) return std::unexpected(invalid_type(inner, "unit variant"));
        word = &v.members.front().first;
    } else {
        return std::unexpected(invalid_type(v, "string or map"));
    }
    // The match is exact, including upper and lower case.
    for (auto w : words)
        if (w == *word) return *word;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", *word, one_of(words)));
}

// The result holds pointers into value and copies nothing, so the parsed tree must outlive it and
// stay unchanged. A null pointer marks a field that was not given.
std::expected<RecordMembers, std::string> RecordMembers::from(const JValue& value, std::string_view record,
                                                              std::vector<std::string_view> fields,
                                                              std::size_t required_prefix) {
    RecordMembers m;
    m.fields_ = std::move(fields);
    m.values_.assign(m.fields_.size(), nullptr);
    if (value.is_object()) {
        // Keys outside the field list are ignored, even when repeated. Missing fields are not an
        // error here, so the caller must check for them.
        for (const auto& [key, member] : value.members) {
            for (std::size_t i = 0; i < m.fields_.size(); ++i) {
                if (m.fields_[i] != key) continue;
                // A member whose value is JSON null still has an address, so a repeat after it is
                // caught too.
                if (m.values_[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
                m.values_[i] = &member;
            }
        }
        return m;
    }
    if (value.is_array()) {
        const auto n = value.items.size();
        // Array elements fill the fields by position, and fields after the last element stay
        // unset. With four fields and a required prefix of two, one element reports that 2 were
        // expected and five report that 4 were.
        if (n < required_prefix || n > m.fields_.size())
            return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", n, record,
                                               n > m.fields_.size() ? m.fields_.size() : required_prefix));
        for (std::size_t i = 0; i < n; ++i) m.values_[i] = &value.items[i];
        return m;
    }
    return std::unexpected(invalid_type(value, record));
}

// Null means that the field was absent or is not in the list. A field given as JSON null returns a
// pointer to a null value, so the two cases can be told apart.
const JValue* RecordMembers::get(std::string_view field) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i] == field) return values_[i];
    return nullptr;
}

}  // namespace mirrowdale::native_video
