#pragma once
// How the system writes JSON.  `json` keeps object keys sorted by byte (maps the program assembles
// key by key); `ordered_json` keeps insertion order (records written from their declared fields).
// Both go out through to_compact / to_pretty rather than nlohmann's dump, because those promise two
// things dump does not: every float in its shortest round-trip form (nlohmann's Grisu2 sometimes
// spends a digit more), and strings holding invalid UTF-8 written with U+FFFD instead of a throw.
// The layout is otherwise dump's: 1.0 stays "1.0", 1e16 is "1e+16", NaN and infinities are null.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirrowdale::util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// One line, no blanks: {"a":1,"b":[true,null]}
std::string to_compact(const json& value);
std::string to_compact(const ordered_json& value);

// Two-space indentation, "key": value, no trailing newline; empty containers stay {} and [].
std::string to_pretty(const json& value);
std::string to_pretty(const ordered_json& value);

// Parses a whole JSON text (the program's own files); the error is nlohmann's own message.  A key
// given twice keeps its last value: request bodies go through util/json_body, which refuses that.
std::expected<json, std::string> parse_json(std::string_view text);

}  // namespace mirrowdale::util
