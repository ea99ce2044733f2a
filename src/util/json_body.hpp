#pragma once
// The strict reader of JSON request bodies that every route uses before its handler runs.  It takes
// the Content-Type header value and the raw body, knows nothing of the HTTP types, and answers the
// validated JSON or a refusal carrying the status and a short plain-text explanation:
//   415  no JSON content type ("application/json", parameters allowed, or any "+json" subtype)
//   413  a body longer than kMaxBodyBytes
//   400  not JSON at all (also nesting deeper than 128 levels, which nothing here needs)
//   422  a key given twice in any object, or JSON that does not fit the route's request record
//   400  a path field ("path" or a name ending in "_path") holding a NUL character
// A request record is a short declarative list of fields.  Keys the record does not name are
// ignored and the array form of a record (values in field order) is read as the object form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace mirrowdale::util {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

struct BodyRejection {
    int status;
    std::string message;
};

enum class FieldKind { String, Integer, Number, Boolean, Array, Object, Any };

enum class Presence {
    Required,  // must be there and not null (a required Any field may be null)
    Optional,  // may be absent or null; then it is left out of the result
    Defaulted, // may be absent (left out of the result), never null: the route has a default
};

struct Field {
    std::string_view name;
    FieldKind kind;
    Presence presence = Presence::Required;
    // For arrays: the kind every element must have.
    FieldKind element = FieldKind::Any;
};

// What a route expects, e.g.
//   const Record kUserCreate{"UserCreate", {{"username", FieldKind::String},
//                                           {"can_write", FieldKind::Boolean, Presence::Optional}}};
struct Record {
    std::string_view name;
    std::vector<Field> fields;
};

bool is_json_content_type(std::string_view content_type);

// Reads a body meant for `record`.  The result is an object holding exactly the record's fields that
// were given with a value: integers as i64, numbers as floats, the rest as sent.
std::expected<json, BodyRejection> read_json_body(std::string_view content_type, std::string_view body,
                                                  const Record& record);

// Reads a body taken as any JSON value (still refusing duplicate keys).
std::expected<json, BodyRejection> read_json_value(std::string_view content_type, std::string_view body);

// Fits an already parsed value to `record`; the error is the explanation without any prefix
// ("missing field `name`"), for callers that word their own refusals.
std::expected<json, std::string> fit_record(json value, const Record& record);

}  // namespace mirrowdale::util
