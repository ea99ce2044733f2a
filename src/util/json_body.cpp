/*
 * Turns a request body into a JSON object that holds only declared fields, each fitted to its
 * declared kind, or into a status code with a message. Content type, size, strict parse and fit to
 * the record follow in that order, and the first failure ends the work. Fitting takes an object or
 * an array of values in field order; the array is first turned into an object, so both forms pass
 * the same field checks. A repeated key or a value that does not fit answers 422, while the
 * earlier checks and broken JSON answer 415, 413 or 400.
 */
#include "util/json_body.hpp"
#include "util/ascii_text.hpp"
#include "util/strict_json.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace mirrowdale::util {
namespace {

// Bounds how deeply a client's body may nest; the parser reports anything beyond it as TooDeep,
// which answers 400.
constexpr std::size_t kMaxDepth = 128;

// Strips blanks and tabs only, the optional white space of HTTP headers. The result is a view into
// the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
std::string_view without_exception_name(std::string_view what) {
    // Both tests must hold, so a message without the prefix passes unchanged even when it contains
    // "] ".
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
        what.remove_prefix(close + 2);
    return what;
}

std::expected<json, BodyRejection> parse_strict(std::string_view content_type, std::string_view body) {
    // The order decides the status a client sees: a body that is both mislabelled and too large
    // gets 415. Neither check reads the body's text.
    if (!is_json_content_type(content_type)) {
        return std::unexpected(BodyRejection{415, "Expected request with `Content-Type: application/json`"});
    }
    if (body.size() > kMaxBodyBytes) {
        return std::unexpected(BodyRejection{413, "Request body too large"});
    }
    auto parsed = parse_strict_json(body, {.max_depth = kMaxDepth});
    if (parsed) return std::move(*parsed);
    const StrictJsonError& error = parsed.error();
    switch (error.kind) {
        // A body with a repeated key is still well-formed JSON, so it answers 422 like a value
        // that does not fit, not 400.
        case StrictJsonError::Kind::DuplicateKey:
            return std::unexpected(BodyRejection{
                422, fmt::format("Failed to deserialize the JSON body into the target type: duplicate field `{}`",
                                 error.detail)});
        case StrictJsonError::Kind::TooDeep:
            return std::unexpected(
                BodyRejection{400, "Failed to parse the request body as JSON: recursion limit exceeded"});
        case StrictJsonError::Kind::Syntax:
            break;
    }
    return std::unexpected(BodyRejection{
        400, fmt::format("Failed to parse the request body as JSON: {}", without_exception_name(error.detail))});
}

// How a refused value is described: `integer `5``, `string "abc"`, `map`.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", to_compact(v));
        case json::value_t::number_float: return fmt::format("floating point `{}`", to_compact(v));
        case json::value_t::string: {
            // Quoted briefly: the explanation stays short however long the value was.
            std::string_view s = v.get_ref<const std::string&>();
            if (s.size() <= 40) return fmt::format("string {}", to_compact(v));
            // The cut moves back to the start of a character: with a three-byte character at bytes
            // 39 to 41 it goes from 40 to 39. Otherwise to_compact would write U+FFFD for the half
            // left behind.
            std::size_t cut = 40;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            return fmt::format("string {}...", to_compact(json(std::string(s.substr(0, cut)))));
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string_view expected_text(FieldKind kind) {
    switch (kind) {
        case FieldKind::String: return "a string";
        case FieldKind::Integer: return "i64";
        case FieldKind::Number: return "f64";
        case FieldKind::Boolean: return "a boolean";
        case FieldKind::Array: return "a sequence";
        case FieldKind::Object: return "a map";
        case FieldKind::Any: return "any value";
    }
    return "a value";
}

// Checks one value against a kind and gives it the form the handler reads.
std::expected<json, std::string> fit_kind(json v, FieldKind kind) {
    // Reads `v` at the moment it is called, so it must not run after `v` was moved out; each
    // conditional below evaluates just one of the two.
    auto mismatch = [&] { return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected_text(kind))); };
    switch (kind) {
        case FieldKind::Any: return v;
        case FieldKind::String: return v.is_string() ? std::expected<json, std::string>(std::move(v)) : mismatch();
        case FieldKind::Boolean: return v.is_boolean() ? std::expected<json, std::string>(v) : mismatch();
        case FieldKind::Array: return v.is_array() ? std::expected<json, std::string>(std::move(v)) : mismatch();
        case FieldKind::Object: return v.is_object() ? std::expected<json, std::string>(std::move(v)) : mismatch();
        case FieldKind::Number:
            if (!v.is_number()) return mismatch();
            // Integers are accepted too and become doubles, so a handler reads one type: 5 is
            // stored as 5.0.
            return json(v.get<double>());
        case FieldKind::Integer:
            // is_number_integer is also true for unsigned values, hence the second test. What
            // passes here is already signed and needs no range check.
            if (v.is_number_integer() && !v.is_number_unsigned()) return v;
            if (v.is_number_unsigned()) {
                auto u = v.get<std::uint64_t>();
                // Unsigned values are brought to the signed type when they fit:
                // 9223372036854775807 passes, one more is refused.
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
                }
                return json(static_cast<std::int64_t>(u));
            }
            // Floats end here as well, even whole ones such as 5.0.
            return mismatch();
    }
    return mismatch();
}

std::expected<json, std::string> fit_field(json v, const Field& field) {
    auto fitted = fit_kind(std::move(v), field.kind);
    // The message starts with the place of the fault: the field's name here, and name[2] below for
    // the third element.
    if (!fitted) return std::unexpected(fmt::format("{}: {}", field.name, fitted.error()));
    if (field.kind != FieldKind::Array || field.element == FieldKind::Any) return fitted;
    for (std::size_t i = 0; i < fitted->size(); ++i) {
        // Each element is moved out, fitted and put back, since fitting can change its form, as
        // with an integer in an array of Number.
        auto element = fit_kind(std::move((*fitted)[i]), field.element);
        if (!element) return std::unexpected(fmt::format("{}[{}]: {}", field.name, i, element.error()));
        (*fitted)[i] = std::move(*element);
    }
    return fitted;
}

// The array form: values in field order. Only trailing fields that have a default may be left
// off; a field that may be null still needs its place (a null there leaves it out).
std::expected<json, std::string> object_from_array(const json& array, const Record& record) {
    // Ends as one past the last field without a default. If the second and fourth of four fields
    // are defaulted, it is 3, so arrays of 3 or 4 values pass.
    std::size_t required = 0;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].presence != Presence::Defaulted) required = i + 1;
    }
    if (array.size() < required || array.size() > record.fields.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", array.size(),
                                           record.name, record.fields.size()));
    }
    json object = json::object();
    // A short array leaves the trailing names out, and fit_record then treats them as absent
    // defaulted fields.
    for (std::size_t i = 0; i < array.size(); ++i) object[std::string(record.fields[i].name)] = array[i];
    return object;
}

// The fields that hold a path of this machine are named "path" or "…_path".
bool names_a_path(std::string_view name) { return name == "path" || name.ends_with("_path"); }

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    // Without a ";" find answers npos and substr keeps the whole text, so parameters such as a
    // charset are optional.
    std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string type = ascii_lower(trim(essence.substr(0, slash)));
    std::string subtype = ascii_lower(trim(essence.substr(slash + 1)));
    if (type != "application" || subtype.empty()) return false;
    // The length test asks for something before the suffix: "problem+json" passes, a bare "+json"
    // does not.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<json, std::string> fit_record(json value, const Record& record) {
    if (value.is_array()) {
        auto converted = object_from_array(value, record);
        if (!converted) return std::unexpected(converted.error());
        value = std::move(*converted);
    } else if (!value.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(value), record.name));
    }
    // Only declared fields are carried over, so a key the record does not name is dropped without
    // an error.
    json out = json::object();
    for (const Field& field : record.fields) {
        std::string name(field.name);
        auto it = value.find(name);
        bool absent = it == value.end();
        // An optional null is left out like an absent field, so handlers need one test for both. A
        // defaulted field is left out only when absent: a null there goes on to the kind check and
        // fails it unless the kind is Any.
        if (field.presence == Presence::Optional && (absent || it->is_null())) continue;
        if (field.presence == Presence::Defaulted && absent) continue;
        if (absent) return std::unexpected(fmt::format("missing field `{}`", field.name));
        // Absence was dealt with above, so `it` points to a value here.
        auto fitted = fit_field(std::move(*it), field);
        if (!fitted) return std::unexpected(fitted.error());
        out[std::move(name)] = std::move(*fitted);
    }
    return out;
}

// Runs the same checks up to the parse but has no record to fit, so the shape of the value is left
// to the caller.
std::expected<json, BodyRejection> read_json_value(std::string_view content_type, std::string_view body) {
    return parse_strict(content_type, body);
}

std::expected<json, BodyRejection> read_json_body(std::string_view content_type, std::string_view body,
                                                  const Record& record) {
    auto parsed = parse_strict(content_type, body);
    if (!parsed) return parsed;
    auto fitted = fit_record(std::move(*parsed), record);
    if (!fitted) {
        return std::unexpected(
            BodyRejection{422, fmt::format("Failed to deserialize the JSON body into the target type: {}", fitted.error())});
    }
    // A path is handed to the system as a C string, which ends at its first NUL: "/a\u0000/b"
    // would quietly become "/a".  Such a path names nothing the client could have meant.
    for (const Field& field : record.fields) {
        if (field.kind != FieldKind::String || !names_a_path(field.name)) continue;
        // Fitting has made sure that a String field found here holds a string, so get_ref cannot
        // fail on its type. Fields that were left out are skipped.
        auto it = fitted->find(std::string(field.name));
        if (it != fitted->end() && it->get_ref<const std::string&>().find('\0') != std::string::npos)
            return std::unexpected(
                BodyRejection{400, fmt::format("Invalid path: `{}` holds a NUL character", field.name)});
    }
    return std::move(*fitted);
}

}  // namespace mirrowdale::util
