/*
 * Turns time points into text and back, in the RFC 3339 form and in SQLite's datetime form.
 * Writers go through split, which cuts a time into a UTC date and a time of day, and then share
 * one formatter. Both parsers let read_date_time take the first 19 characters and handle only what
 * follows: a fraction, and for RFC 3339 an offset. Reading an image time tries the two parsers in
 * turn. The machine's clock sits behind the Clock interface.
 */
#include "util/time.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace mirrowdale::util {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::month;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::time_point_cast;
using std::chrono::year;
using std::chrono::year_month_day;

struct Parts {
    year_month_day date;
    hh_mm_ss<nanoseconds> time;
};

Parts split(SystemTime t) {
    auto ns = time_point_cast<nanoseconds>(t);
    // floor rounds down, not towards zero, so times before 1970 come out right: one second before
    // the epoch is 1969-12-31 with 23:59:59 left over, not a negative time of day.
    auto day = floor<days>(ns);
    return {year_month_day{day}, hh_mm_ss<nanoseconds>{ns - day}};
}

std::string date_and_time(const Parts& p, char separator) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                       static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), separator,
                       p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
}

std::string fraction_text(std::int64_t nanos, Fraction fraction) {
    if (fraction == Fraction::Auto) {
        if (nanos == 0) return "";
        // Picks the shortest width that loses nothing: 120,000,000 ns gives ".120", 250,000 gives
        // ".000250" and 1,500 gives ".000001500". A fixed width cuts off rather than rounds.
        fraction = nanos % 1'000'000 == 0 ? Fraction::Millis : nanos % 1000 == 0 ? Fraction::Micros : Fraction::Nanos;
    }
    switch (fraction) {
        case Fraction::Millis: return fmt::format(".{:03}", nanos / 1'000'000);
        case Fraction::Micros: return fmt::format(".{:06}", nanos / 1000);
        case Fraction::Nanos: return fmt::format(".{:09}", nanos);
        default: return "";
    }
}

// Reads exactly `width` digits at text[at]; -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads "YYYY-MM-DD?HH:MM:SS" where '?' is one of `separators`; the civil fields as UTC.
std::expected<SystemTime, std::string> read_date_time(std::string_view text, std::string_view separators,
                                                      std::string_view original) {
    auto bad = [&] { return std::unexpected(fmt::format("Invalid date and time: {}", original)); };
    // The size is tested first, since the fixed positions read here and below reach 18. Text after
    // that is left for the caller to judge.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || separators.find(text[10]) == std::string_view::npos ||
        text[13] != ':' || text[16] != ':') {
        return bad();
    }
    int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 60) return bad();
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches what the digit checks let through, such as month 13 or 02-30.
    if (!date.ok()) return bad();
    // A leap second (":60") lands on the first instant of the next minute.
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s};
}

// The digits after a '.' at text[at], as nanoseconds (digits past the ninth are cut off); `at`
// moves past them. Nothing when no digit follows the '.'.
std::optional<nanoseconds> read_fraction(std::string_view text, std::size_t& at) {
    ++at;
    std::size_t start = at;
    std::int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Later digits are still consumed, so that the position ends on whatever follows the
        // fraction, such as the offset.
        if (at - start < 9) value = value * 10 + (text[at] - '0');
        ++at;
    }
    std::size_t count = at - start;
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: for ".5" the value 5 is multiplied by ten eight times, giving
    // 500,000,000.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    return nanoseconds{value};
}

}  // namespace

std::string to_rfc3339(SystemTime t, Fraction fraction) {
    Parts p = split(t);
    return date_and_time(p, 'T') + fraction_text(p.time.subseconds().count(), fraction) + "+00:00";
}

std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text) {
    auto bad = [&] { return std::unexpected(fmt::format("Invalid date and time: {}", text)); };
    auto base = read_date_time(text, "Tt ", text);
    if (!base) return base;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        auto read = read_fraction(text, at);
        if (!read) return bad();
        fraction = *read;
    }
    // May be empty, which ends in the error: a time without an offset is refused.
    std::string_view zone = text.substr(at);
    minutes offset{0};
    if (zone == "Z" || zone == "z") {
        offset = minutes{0};
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
        offset = hours{oh} + minutes{om};
        if (zone[0] == '-') offset = -offset;
    } else {
        return bad();
    }
    // The text gives local time, so the offset is taken away to reach UTC: 05:25+02:00 becomes
    // 03:25.
    return time_point_cast<SystemTime::duration>(*base + fraction - offset);
}

std::string to_sqlite_datetime(SystemTime t) { return date_and_time(split(t), ' '); }

std::expected<SystemTime, std::string> parse_sqlite_datetime(std::string_view text) {
    auto bad = [&] { return std::unexpected(fmt::format("Invalid date and time: {}", text)); };
    if (text.size() < 19) return bad();
    auto base = read_date_time(text, " ", text);
    if (!base) return base;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size()) {
        auto read = text[at] == '.' ? read_fraction(text, at) : std::nullopt;
        // Nothing may follow the fraction, so a trailing "Z" or offset is an error here.
        if (!read || at != text.size()) return bad();
        fraction = *read;
    }
    return time_point_cast<SystemTime::duration>(*base + fraction);
}

std::string to_image_time(SystemTime t) { return to_rfc3339(t, Fraction::Auto); }

std::optional<std::string> to_file_time(SystemTime t) {
    if (t < SystemTime{}) return std::nullopt;
    return to_image_time(t);
}

std::expected<SystemTime, std::string> parse_image_time(std::string_view text) {
    // A text in SQLite's form gets past the date check in parse_rfc3339, which takes a blank too,
    // but fails there for want of an offset. If both parsers fail, the second one's error is
    // returned.
    if (auto time = parse_rfc3339(text)) return time;
    return parse_sqlite_datetime(text);
}

namespace {
class RealClock final : public Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& real_clock() {
    // A local static is built on first use, and only once even when several threads arrive
    // together.
    static const RealClock clock;
    return clock;
}

std::string now_rfc3339() { return to_rfc3339(real_clock().now()); }

}  // namespace mirrowdale::util
