/*
 * Tests the time module: formatting in both offset styles, whether text order matches time order,
 * round trips, acceptance and refusal of RFC 3339 inputs, offset arithmetic, validation of
 * calendar fields over the whole writable range, and conversion from the system clock.
 * Table-driven cases use SCOPED_TRACE so that a failure names the input that caused it.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace launcher::time {
namespace {

// A failed parse is recorded together with its text, and the epoch is returned so that the
// comparison that follows still runs.
Instant read(std::string_view text) {
  const auto instant = parse_rfc3339(text);
  EXPECT_TRUE(instant) << text;
  return instant.value_or(Instant{});
}

TEST(TimeFormat, WritesTheFewestFractionGroups) {
  struct Case {
    Instant instant;
    std::string_view plus_zero;
    std::string_view z;
  };
  // 1'767'323'045 is 2026-01-02T03:04:05Z throughout. The cases cover each fraction width, a
  // negative second before 1970, a leap day, both range ends, and clamping of values beyond them
  // up to the INT64 extremes.
  for (auto [instant, plus_zero, z] : std::initializer_list<Case>{
           {{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z"},
           {{1'767'323'045, 0}, "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
           {{1'767'323'045, 500'000'000}, "2026-01-02T03:04:05.500+00:00", "2026-01-02T03:04:05.500Z"},
           {{1'767'323'045, 1'000}, "2026-01-02T03:04:05.000001+00:00", "2026-01-02T03:04:05.000001Z"},
           {{1'767'323'045, 1}, "2026-01-02T03:04:05.000000001+00:00", "2026-01-02T03:04:05.000000001Z"},
           {{1'767'323'045, 120'000}, "2026-01-02T03:04:05.000120+00:00", "2026-01-02T03:04:05.000120Z"},
           {{1'767'323'045, 999'999'999},
            "2026-01-02T03:04:05.999999999+00:00",
            "2026-01-02T03:04:05.999999999Z"},
           {{-1, 999'000'000}, "1969-12-31T23:59:59.999+00:00", "1969-12-31T23:59:59.999Z"},
           {{951'782'400, 0}, "2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00Z"},
           {kEarliestWritable, "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z"},
           {kLatestWritable, "9999-12-31T23:59:59.999999999+00:00", "9999-12-31T23:59:59.999999999Z"},
           {{kEarliestWritable.seconds - 1, 0}, "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z"},
           {{INT64_MAX, 999'999'999},
            "9999-12-31T23:59:59.999999999+00:00",
            "9999-12-31T23:59:59.999999999Z"},
           {{INT64_MIN, 0}, "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z"},
       }) {
    SCOPED_TRACE(plus_zero);
    EXPECT_EQ(format_rfc3339(instant, OffsetStyle::plus_zero), plus_zero);
    EXPECT_EQ(format_rfc3339(instant, OffsetStyle::z), z);
  }
  // The fraction is dropped, not rounded: .999999999 still writes :05.
  EXPECT_EQ(format_rfc3339_seconds_z({1'767'323'045, 999'999'999}), "2026-01-02T03:04:05Z");
  // {-1, 500'000'000} is 1969-12-31T23:59:59.5, which truncates to :59 and not to 1970.
  EXPECT_EQ(format_rfc3339_seconds_z({-1, 500'000'000}), "1969-12-31T23:59:59Z");
}

// Stores compare these texts as strings; the order must be the time order.
TEST(TimeFormat, TextOrderIsTimeOrder) {
  const int64_t base = 1'767'323'045;
  std::vector<Instant> instants;
  // The seconds cross the 1970 boundary (-1 and 0) and a day boundary. The nanos mix all three
  // fraction widths with the no-fraction case, giving 6 × 11 = 66 instants plus the two range
  // ends.
  for (int64_t seconds : {base - 86'400, base - 1, base, base + 1, int64_t{-1}, int64_t{0}}) {
    for (uint32_t nanos : {0u, 1u, 10u, 999u, 1'000u, 1'001u, 120'000u, 499'999'999u, 500'000'000u,
                           500'000'001u, 999'999'999u})
      instants.push_back({seconds, nanos});
  }
  instants.push_back(kEarliestWritable);
  instants.push_back(kLatestWritable);
  for (const Instant& a : instants) {
    for (const Instant& b : instants) {
      const std::string text_a = format_rfc3339(a, OffsetStyle::plus_zero);
      const std::string text_b = format_rfc3339(b, OffsetStyle::plus_zero);
      // Each ordered pair is checked in both directions, so equal instants must also compare as
      // neither less nor greater as texts.
      ASSERT_EQ(a < b, text_a < text_b) << text_a << " vs " << text_b;
      // The seconds_z form ignores nanos, so its order is compared against whole seconds only.
      const Instant whole_a{a.seconds, 0};
      const Instant whole_b{b.seconds, 0};
      ASSERT_EQ(whole_a < whole_b, format_rfc3339_seconds_z(a) < format_rfc3339_seconds_z(b));
    }
  }
  // The case the plus_zero choice rests on: no fraction against ".500".
  EXPECT_LT(format_rfc3339({base, 0}, OffsetStyle::plus_zero),
            format_rfc3339({base, 500'000'000}, OffsetStyle::plus_zero));
}

TEST(TimeParse, RoundTripsWhatItWrites) {
  for (Instant instant : std::initializer_list<Instant>{{0, 0},
                                                        {1'767'323'045, 500'000'000},
                                                        {1'767'323'045, 1'000},
                                                        {1'767'323'045, 1},
                                                        {-86'400 * 365, 123'456'789},
                                                        kEarliestWritable,
                                                        kLatestWritable}) {
    for (OffsetStyle style : {OffsetStyle::plus_zero, OffsetStyle::z}) {
      const std::string text = format_rfc3339(instant, style);
      SCOPED_TRACE(text);
      EXPECT_EQ(parse_rfc3339(text), instant);
    }
    // The seconds_z form loses the fraction, so only the whole second comes back.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_seconds_z(instant)), (Instant{instant.seconds, 0}));
  }
}

TEST(TimeParse, ReadsTheWholeGrammar) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // Each input is parsed and then written again in plus_zero style, which shows the UTC instant.
  // Example: 00:00:00+23:59 minus 86'340 s is 00:01:00 on the day before. In ".0000000009", only
  // the tenth digit is non-zero and it is dropped, so no fraction is written.
  for (auto [text, utc] : std::initializer_list<Case>{
           {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02t03:04:05z", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500+00:00"},
           {"2026-01-02T03:04:05.1234567891234Z", "2026-01-02T03:04:05.123456789+00:00"},
           {"2026-01-02T03:04:05.0000000009Z", "2026-01-02T03:04:05+00:00"},
           {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05+00:00"},
           {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},
           {"2025-12-31T23:30:00-01:30", "2026-01-01T01:00:00+00:00"},
           {"2026-01-01T00:00:00+23:59", "2025-12-31T00:01:00+00:00"},
           {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
           {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250+00:00"},
           {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
           {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00+00:00"},
           {"1937-01-01T12:00:27.87+00:20", "1937-01-01T11:40:27.870+00:00"},
           {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
           {"0000-01-01T00:00:00-01:00", "0000-01-01T01:00:00+00:00"},
           {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
       }) {
    SCOPED_TRACE(text);
    const auto instant = parse_rfc3339(text);
    ASSERT_TRUE(instant);
    EXPECT_EQ(format_rfc3339(*instant, OffsetStyle::plus_zero), utc);
  }
}

TEST(TimeParse, RefusesEverythingElse) {
  // Besides malformed shapes, this list covers values that pass the grammar but fail the ranges.
  // "9999-12-31T23:59:60Z" becomes the first second of year 10000. "10000-..." fails because the
  // fifth character is not '-'.
  for (std::string_view text : {
           "",
           "2026-01-02",
           "2026-01-02T03:04Z",     // no seconds
           "2026-01-02 03:04:05Z",  // space separator
           "2026-01-02_03:04:05Z",
           "2026-01-02T03:04:05",  // no offset
           "2026-01-02T03:04:05+0000",
           "2026-01-02T03:04:05+00",
           "2026-01-02T03:04:05+00:0",
           "2026-01-02T03:04:05 Z",
           "2026-01-02T03:04:05ZZ",
           "2026-01-02T03:04:05Z ",
           " 2026-01-02T03:04:05Z",
           "2026-01-02T03:04:05.Z",  // fraction without digits
           "2026-01-02T03:04:05,5Z",
           "2026-01-02T03:04:05.5.5Z",
           "2026-01-02T03:04:05UTC",
           "2026-01-02T03:04:05+24:00",
           "2026-01-02T03:04:05+01:60",
           "2026-01-02T03:04:05-99:00",
           "2026-00-02T03:04:05Z",
           "2026-13-02T03:04:05Z",
           "2026-01-00T03:04:05Z",
           "2026-01-32T03:04:05Z",
           "2026-04-31T03:04:05Z",
           "2026-02-29T03:04:05Z",  // not a leap year
           "1900-02-29T03:04:05Z",
           "2026-01-02T24:00:00Z",
           "2026-01-02T03:60:05Z",
           "2026-01-02T03:04:61Z",
           "26-01-02T03:04:05Z",
           "+2026-01-02T03:04:05Z",
           "2026-1-02T03:04:05Z",
           "2026-01-2T03:04:05Z",
           "2026-01-02T3:04:05Z",
           "２０２６-01-02T03:04:05Z",  // digits other than ASCII
           "2026-01-02T03:04:05.５Z",
           "2026-01-02t03:04:05+01:00x",
           "0000-01-01T00:00:00+01:00",  // before year 0000 once in UTC
           "9999-12-31T23:59:59-00:01",  // after year 9999 once in UTC
           "9999-12-31T23:59:60Z",
           "10000-01-01T00:00:00+01:00",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
}

TEST(TimeParse, ComparesOffsetsAsInstants) {
  struct Case {
    std::string_view earlier;
    std::string_view later;
  };
  // Example for the last pair: 23:00:01-01:00 is 00:00:01Z, one nanosecond after
  // 00:00:00.999999999.
  for (auto [earlier, later] : std::initializer_list<Case>{
           {"2026-01-01T00:00:00+01:00", "2026-01-01T00:00:00Z"},
           {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00-01:00"},
           {"2026-01-01T10:00:00+05:30", "2026-01-01T05:00:00Z"},
           {"2026-01-01T00:00:00.999999999+00:00", "2025-12-31T23:00:01-01:00"},
       }) {
    SCOPED_TRACE(::testing::Message() << earlier << " < " << later);
    EXPECT_LT(read(earlier), read(later));
  }
  EXPECT_EQ(read("2026-01-01T01:00:00+01:00"), read("2026-01-01T00:00:00Z"));
  // -04:45 adds 4 h 45 min: 19:15 becomes 00:00 of the next day, compared with a lowercase 'z'.
  EXPECT_EQ(read("2025-12-31T19:15:00-04:45"), read("2026-01-01T00:00:00z"));
}

TEST(TimeFields, ValidateTheCalendar) {
  struct Case {
    UtcFields fields;
    bool valid;
  };
  // 2100 is divisible by 100 but not by 400, so it has no February 29. Second 60 is accepted and
  // 61 is refused. Month 300 and day 300 are refused by the range checks before any chrono call.
  for (auto [fields, valid] : std::initializer_list<Case>{
           {{2024, 2, 29, 0, 0, 0, 0}, true},
           {{2023, 2, 29, 0, 0, 0, 0}, false},
           {{2100, 2, 29, 0, 0, 0, 0}, false},
           {{2026, 6, 30, 23, 59, 60, 0}, true},
           {{2026, 6, 31, 0, 0, 0, 0}, false},
           {{2026, 1, 1, 0, 0, 61, 0}, false},
           {{2026, 1, 1, 0, 0, 0, 1'000'000'000}, false},
           {{-1, 1, 1, 0, 0, 0, 0}, false},
           {{10000, 1, 1, 0, 0, 0, 0}, false},
           {{2026, 0, 1, 0, 0, 0, 0}, false},
           {{2026, 300, 1, 0, 0, 0, 0}, false},
           {{2026, 1, 300, 0, 0, 0, 0}, false},
       }) {
    SCOPED_TRACE(::testing::Message()
                 << fields.year << '-' << fields.month << '-' << fields.day << ' ' << fields.second);
    EXPECT_EQ(from_utc_fields(fields).has_value(), valid);
  }
  // The leap second at the end of June 30 reads as the first second of July 1.
  const auto leap = from_utc_fields({2026, 6, 30, 23, 59, 60, 0});
  ASSERT_TRUE(leap);
  EXPECT_EQ(format_rfc3339_seconds_z(*leap), "2026-07-01T00:00:00Z");
}

TEST(TimeFields, AgreeWithEveryDayOfTheRange) {
  // Walks every day of 0000..9999 through both conversions and the weekday.
  unsigned weekday = 6;  // 0000-01-01 was a Saturday (proleptic Gregorian)
  // About 3'652'425 days. The added 3'661 s (01:01:01) and 7 ns make every time field non-zero, so
  // hours, minutes, seconds and nanos are all round-tripped.
  for (int64_t seconds = kEarliestWritable.seconds; seconds <= kLatestWritable.seconds; seconds += 86'400) {
    const Instant instant{seconds + 3'661, 7};
    const UtcFields fields = to_utc_fields(instant);
    ASSERT_EQ(from_utc_fields(fields), instant) << seconds;
    ASSERT_EQ(day_of_week(fields.year, fields.month, fields.day), weekday) << seconds;
    weekday = (weekday + 1) % 7;
  }
  // Fixed points from outside the loop: 1994-11-06 is a Sunday (0) and 2026-01-02 a Friday (5).
  EXPECT_EQ(day_of_week(1994, 11, 6), 0u);
  EXPECT_EQ(day_of_week(2026, 1, 2), 5u);
}

TEST(TimeInstant, ConvertsFromSystemClock) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    Instant instant;
  };
  for (auto [since_epoch, instant] : std::initializer_list<Case>{
           {std::chrono::nanoseconds{0}, {0, 0}},
           {std::chrono::nanoseconds{1'500'000'001}, {1, 500'000'001}},
           {std::chrono::nanoseconds{-1}, {-1, 999'999'999}},
           {std::chrono::seconds{-86'400}, {-86'400, 0}},
       }) {
    SCOPED_TRACE(since_epoch.count());
    EXPECT_EQ(Instant::from_time_point(system_clock::time_point{since_epoch}), instant);
  }
  // before is read from the clock first, so it cannot be later than now on a clock that does not
  // go backwards; the 2025 check only rules out an epoch-like result.
  const Instant before = Instant::from_time_point(system_clock::now());
  const Instant now = Instant::now();
  EXPECT_LE(before, now);
  EXPECT_LT(now.nanos, 1'000'000'000u);
  EXPECT_GT(now, read("2025-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace launcher::time
