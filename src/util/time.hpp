#pragma once
// Time as the system writes and reads it.  Texts the program stamps itself are RFC 3339 in UTC with
// the offset "+00:00" (never "Z"); columns filled by SQLite's datetime('now') hold
// "YYYY-MM-DD HH:MM:SS" in UTC.  Code that expires, limits or stamps things asks a Clock for the
// time, so tests can move it by hand.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowdale::util {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

enum class Fraction {
    Auto,    // none when the sub-second part is zero, else the fewest of 3, 6 or 9 digits that hold it
    None,    // whole seconds (the sub-second part is dropped)
    Millis,  // always 3 digits
    Micros,  // always 6 digits
    Nanos,   // always 9 digits
};

// "2026-12-15T03:25:18.120+00:00" (with Fraction::Auto).
std::string to_rfc3339(SystemTime t, Fraction fraction = Fraction::Auto);
// Accepts any offset or "Z", 'T', 't' or a blank between date and time, and up to nine fraction
// digits (more are cut off).  The error names the text that did not parse.
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);

// SQLite's datetime('now') form, "2026-12-15 03:25:18", in UTC; the sub-second part is dropped.
// The parser also takes a fraction after the seconds ("03:25:18.5"), as parse_rfc3339 does.
std::string to_sqlite_datetime(SystemTime t);
std::expected<SystemTime, std::string> parse_sqlite_datetime(std::string_view text);

// The times an import records for an image (`created_at`, `file_created_at`, `file_modified_at`
// of `images`): to_rfc3339 with Fraction::Auto, "2026-12-15T03:25:18.120+00:00". Other columns
// filled by the schema's datetime('now') defaults, or stamped to compare with such texts, keep
// SQLite's form (to_sqlite_datetime).
std::string to_image_time(SystemTime t);
// to_image_time of a file's own time; nothing for a time before 1970, which is not recorded.
std::optional<std::string> to_file_time(SystemTime t);
// An image time as stored: this form, or the SQLite form (UTC) that older libraries hold.
std::expected<SystemTime, std::string> parse_image_time(std::string_view text);

// Where "now" comes from.  The wall clock stamps texts and compares stored expiry times; the
// monotonic clock measures time limits and rate windows, which must not jump with the wall clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};

// The real clocks of the machine; lives for the whole process.
const Clock& real_clock();

// to_rfc3339 of the real clock's now.
std::string now_rfc3339();

}  // namespace mirrowdale::util
