/*
 * Pins the text forms of time points: RFC 3339 with a choice of fraction digits, the SQLite form,
 * and the image form, which is read from either. Most cases start from the fixed instant kBase and
 * vary a duration or the written offset, so an expected value reads as kBase plus something. The
 * last test covers the real clock and the manual one.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace mirrowdale::util {
namespace {

using namespace std::chrono;

// 2026-12-15T03:25:18 UTC
const SystemTime kBase = sys_days{year{2026} / 12 / 15} + hours{3} + minutes{25} + seconds{18};

TEST(Rfc3339, FormatsUtcWithFractionDigits) {
    struct Case {
        nanoseconds sub;
        Fraction fraction;
        const char* text;
    };
    // Auto writes nothing for a whole second and otherwise the fewest of 3, 6 or 9 digits that
    // lose nothing, so 123456700 ns takes nine. The fixed widths cut and never round: 999999999 ns
    // as Millis gives .999 and does not carry into second 19, and 1500 ns as Micros gives .000001.
    const Case cases[] = {
        {0ns, Fraction::Auto, "2026-12-15T03:25:18+00:00"},
        {120ms, Fraction::Auto, "2026-12-15T03:25:18.120+00:00"},
        {1us, Fraction::Auto, "2026-12-15T03:25:18.000001+00:00"},
        {123456700ns, Fraction::Auto, "2026-12-15T03:25:18.123456700+00:00"},
        {5ns, Fraction::Auto, "2026-12-15T03:25:18.000000005+00:00"},
        {0ns, Fraction::Millis, "2026-12-15T03:25:18.000+00:00"},
        {999999999ns, Fraction::Millis, "2026-12-15T03:25:18.999+00:00"},
        {999999999ns, Fraction::None, "2026-12-15T03:25:18+00:00"},
        {1500ns, Fraction::Micros, "2026-12-15T03:25:18.000001+00:00"},
        {7ms, Fraction::Nanos, "2026-12-15T03:25:18.007000000+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_rfc3339(kBase + c.sub, c.fraction), c.text);
    EXPECT_EQ(to_rfc3339(SystemTime{}), "1970-01-01T00:00:00+00:00");
    // Before the epoch the seconds must round down: -750 ms is second -1 plus 250 ms. Rounding
    // towards zero would leave a negative fraction.
    EXPECT_EQ(to_rfc3339(SystemTime{} - 1s + 250ms), "1969-12-31T23:59:59.250+00:00");
    EXPECT_EQ(to_rfc3339(sys_days{year{2024} / 2 / 29}), "2024-02-29T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRoundTrips) {
    struct Case {
        const char* text;
        SystemTime expected;
    };
    // The offset is subtracted to reach UTC: 05:25:18+02:00 is 03:25:18, and 22:55:18-04:30 on the
    // 14th crosses midnight into the 15th. A fraction is read by place, so .5 is 500 ms, and
    // digits after the ninth are dropped.
    const Case cases[] = {
        {"2026-12-15T03:25:18+00:00", kBase},
        {"2026-12-15T03:25:18Z", kBase},
        {"2026-12-15t03:25:18z", kBase},
        {"2026-12-15 03:25:18+00:00", kBase},
        {"2026-12-15T05:25:18+02:00", kBase},
        {"2026-12-14T22:55:18-04:30", kBase},
        {"2026-12-15T03:25:18.5Z", kBase + 500ms},
        {"2026-12-15T03:25:18.123456789+00:00", kBase + 123456789ns},
        {"2026-12-15T03:25:18.1234567891234Z", kBase + 123456789ns},
        {"2026-12-15T03:25:59.000+00:00", kBase + 41s},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
    // The default fraction must keep full precision, or the 3 ns and 7 us values would not survive
    // the round trip.
    for (auto t : {kBase, kBase + 1ms, kBase + 7us, kBase + 3ns, SystemTime{} - 90s}) {
        EXPECT_EQ(parse_rfc3339(to_rfc3339(t)).value(), t);
    }
}

TEST(Rfc3339, RefusesMalformedTexts) {
    // An offset is required and needs its colon, a point needs a digit after it, and the day is
    // checked against its month, so 30 February fails. Nothing may follow the offset, not even a
    // blank.
    const char* bad[] = {
        "", "2026-12-15", "2026-12-15T03:25:18", "2026-12-15T03:25:18+0000", "2026-12-15T03:25:18.Z",
        "2026-13-15T03:25:18Z", "2026-02-30T03:25:18Z", "2026-12-15T24:00:00Z", "2026-12-15T03:60:00Z",
        "2026-12-15T03:25:18+24:00", "2026-12-15X03:25:18Z", "2026-12-15T03:25:18Z ", "20a6-12-15T03:25:18Z",
    };
    for (const char* text : bad) {
        auto got = parse_rfc3339(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), std::string("Invalid date and time: ") + text);
    }
}

TEST(SqliteDatetime, FormatAndParse) {
    // This form is written without a fraction, and 999 ms are cut instead of rounding up to second
    // 19.
    EXPECT_EQ(to_sqlite_datetime(kBase + 999ms), "2026-12-15 03:25:18");
    EXPECT_EQ(parse_sqlite_datetime("2026-12-15 03:25:18").value(), kBase);
    EXPECT_EQ(parse_sqlite_datetime("2026-12-15 03:25:18.5").value(), kBase + 500ms);
    EXPECT_EQ(parse_sqlite_datetime("2026-12-15 03:25:18.123456789").value(), kBase + 123456789ns);
    // No offset is accepted here, not even Z, and 2026 is no leap year, so 29 February is refused.
    for (const char* text : {"2026-12-15T03:25:18", "2026-12-15 03:25:18Z", "2026-12-15 03:25", "2026-02-29 00:00:00",
                             "2026-12-15 03:25:18.", "2026-12-15 03:25:18.5+00:00", "2026-12-15 03:25:18 "}) {
        EXPECT_FALSE(parse_sqlite_datetime(text)) << text;
    }
}

// The form of an image's recorded times: a fraction only when there is one, in the fewest of 3, 6
// or 9 digits that hold it; file times before 1970 are not recorded.
TEST(ImageTime, FormatsTheFractionOnlyWhereThereIsOne) {
    struct Case {
        nanoseconds sub;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2026-12-15T03:25:18+00:00"},
        {500ms, "2026-12-15T03:25:18.500+00:00"},
        {1ms, "2026-12-15T03:25:18.001+00:00"},
        {999ms, "2026-12-15T03:25:18.999+00:00"},
        {120100us, "2026-12-15T03:25:18.120100+00:00"},
        {1us, "2026-12-15T03:25:18.000001+00:00"},
        {123456789ns, "2026-12-15T03:25:18.123456789+00:00"},
        {1001ns, "2026-12-15T03:25:18.000001001+00:00"},
        {999999999ns, "2026-12-15T03:25:18.999999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_image_time(kBase + c.sub), c.text);
        EXPECT_EQ(to_file_time(kBase + c.sub), c.text);
        EXPECT_EQ(parse_image_time(c.text).value(), kBase + c.sub) << c.text;
    }
    EXPECT_EQ(to_file_time(SystemTime{}), "1970-01-01T00:00:00+00:00");
    // The cut lies exactly at the epoch: zero is written, one nanosecond earlier gives an empty
    // optional.
    EXPECT_EQ(to_file_time(SystemTime{} - 1ns), std::nullopt);
    EXPECT_EQ(to_file_time(SystemTime{} - 90s), std::nullopt);
}

// Stored image times are read in both forms a library may hold.
TEST(ImageTime, ParsesBothStoredForms) {
    // Without an offset the form with a blank is taken as UTC; the form with a T must carry one.
    EXPECT_EQ(parse_image_time("2026-12-15 03:25:18").value(), kBase);
    EXPECT_EQ(parse_image_time("2026-12-15 03:25:18.25").value(), kBase + 250ms);
    EXPECT_EQ(parse_image_time("2026-12-15T03:25:18+00:00").value(), kBase);
    EXPECT_EQ(parse_image_time("2026-12-15T05:25:18.000001+02:00").value(), kBase + 1us);
    for (const char* text : {"", "2026-12-15", "2026-12-15T03:25:18", "yesterday", "2026-12-15 03:25:18 UTC"}) {
        auto got = parse_image_time(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), std::string("Invalid date and time: ") + text);
    }
}

TEST(Clocks, RealAndManual) {
    auto before = system_clock::now();
    auto stamped = parse_rfc3339(now_rfc3339()).value();
    // The second of slack allows for a stamp that holds fewer fraction digits than the clock
    // reading.
    EXPECT_LE(before - 1s, stamped);
    auto steady_real = real_clock().steady_now();
    EXPECT_LE(steady_real, steady_clock::now());

    testing::ManualClock manual(kBase);
    const Clock& clock = manual;
    auto steady_start = clock.steady_now();
    manual.advance(30s);
    EXPECT_EQ(clock.now(), kBase + 30s);
    EXPECT_EQ(clock.steady_now() - steady_start, 30s);
    // Setting the wall clock, even backwards, must leave the steady reading alone, so that
    // durations measured with it do not jump.
    manual.set_wall(kBase - 1h);
    EXPECT_EQ(clock.now(), kBase - 1h);
    EXPECT_EQ(clock.steady_now() - steady_start, 30s);
}

}  // namespace
}  // namespace mirrowdale::util
