#pragma once
// The helper's lines and surface packets are read the way the helper's own writer expects them
// to be read: a key given twice, a number with a fraction where an integer belongs, or a value
// after the object are refused, each with the reader's wording ("duplicate field `generation`",
// "invalid type: floating point `1.5`, expected u64"). So they are parsed into a tree that keeps
// every member in arrival order, duplicates included, and records are read from that tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrowdale::native_video {

struct JValue {
    enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    // The string's text, or a float's text as written.
    std::string text;
    std::vector<JValue> items;
    std::vector<std::pair<std::string, JValue>> members;

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_null() const { return kind == Kind::Null; }
};

// Writers of single JSON values in the system's form: escaped strings (invalid UTF-8 as U+FFFD),
// doubles in their shortest round-trip form with ".0" kept, and null for NaN and the infinities.
std::string json_string(std::string_view text);
std::string json_double(double value);
std::string json_optional_string(const std::optional<std::string>& text);
std::string json_optional_double(const std::optional<double>& value);

// Parses exactly one JSON value; only whitespace may follow it. Nesting is limited to 127 levels.
// Errors end with " at line {} column {}".
std::expected<JValue, std::string> parse_json_value(std::string_view text);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const JValue& value);
std::string invalid_type(const JValue& value, std::string_view expected);

std::expected<std::uint64_t, std::string> read_u64(const JValue& value);
std::expected<std::uint32_t, std::string> read_u32(const JValue& value);
std::expected<std::int32_t, std::string> read_i32(const JValue& value);
std::expected<double, std::string> read_f64(const JValue& value);
std::expected<bool, std::string> read_bool(const JValue& value);
std::expected<std::string, std::string> read_string(const JValue& value);
// A word of `words`: a string, or an object whose single key is the word and whose value is null
// or an empty object.
std::expected<std::string, std::string> read_word(const JValue& value, const std::vector<std::string_view>& words);
std::string one_of(const std::vector<std::string_view>& words);

// The members of a record, by field name: a listed name given twice is refused, other keys are
// skipped. The array form hands the values over in field order.
class RecordMembers {
public:
    // `record` names the record in length errors ("struct SurfaceDescriptor"); `required_prefix` is
    // how many leading fields an array must hold.
    static std::expected<RecordMembers, std::string> from(const JValue& value, std::string_view record,
                                                          std::vector<std::string_view> fields,
                                                          std::size_t required_prefix);
    // The value of a field, or null when absent.
    const JValue* get(std::string_view field) const;

private:
    std::vector<std::string_view> fields_;
    std::vector<const JValue*> values_;
};

// Reads a required field with `read`, giving "missing field `x`" when absent.
template <class F>
auto required(const RecordMembers& m, std::string_view field, F read) -> decltype(read(std::declval<const JValue&>())) {
    const JValue* v = m.get(field);
    if (v == nullptr) return std::unexpected("missing field `" + std::string(field) + "`");
    return read(*v);
}

// An optional field: absent or null give no value.
template <class F>
auto optional(const RecordMembers& m, std::string_view field, F read)
    -> std::expected<std::optional<typename decltype(read(std::declval<const JValue&>()))::value_type>, std::string> {
    using T = typename decltype(read(std::declval<const JValue&>()))::value_type;
    const JValue* v = m.get(field);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

// A field with a default: absent gives the default; null is refused by `read`.
template <class F, class T>
auto defaulted(const RecordMembers& m, std::string_view field, F read, T fallback)
    -> decltype(read(std::declval<const JValue&>())) {
    const JValue* v = m.get(field);
    if (v == nullptr) return fallback;
    return read(*v);
}

}  // namespace mirrowdale::native_video
