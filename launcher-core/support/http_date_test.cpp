/*
 * Checks parse_http_date against tables of texts and expected UTC instants, and format_imf_fixdate
 * by writing instants and reading the text back. Each row runs under SCOPED_TRACE, so a failure
 * names its input. Most rows pass 2026 as the current year, so two-digit years resolve the same
 * whenever the tests run.
 */
#include "support/http_date.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace launcher::http_date {
namespace {

// A missing instant becomes "refused", so an expected refusal is just another string in a table.
std::string as_rfc3339(const std::optional<time::Instant>& instant) {
  return instant ? time::format_rfc3339_seconds_z(*instant) : "refused";
}

TEST(HttpDateParse, ReadsTheThreeForms) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // Covers each form, both asctime day paddings, Feb 29 of a leap year, a date before 1970, and
  // the first and last years of 0000..9999. The leap-second row rolls second 60 into the next
  // minute, and here into the next year.
  for (auto [text, utc] : std::initializer_list<Case>{
           {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
           {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
           {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
           {"Sun Nov 06 08:49:37 1994", "1994-11-06T08:49:37Z"},  // date3 also allows 2DIGIT
           {"Fri, 02 Jan 2026 03:04:05 GMT", "2026-01-02T03:04:05Z"},
           {"Thu, 29 Feb 2024 23:59:59 GMT", "2024-02-29T23:59:59Z"},
           {"Thursday, 29-Feb-24 00:00:00 GMT", "2024-02-29T00:00:00Z"},
           {"Wed Dec 31 23:59:59 1969", "1969-12-31T23:59:59Z"},
           {"Sat, 31 Dec 2016 23:59:60 GMT", "2017-01-01T00:00:00Z"},  // leap second
           {"Sat Jan  1 00:00:00 0000", "0000-01-01T00:00:00Z"},
           {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
           {"Mon, 01 Jan 1900 00:00:00 GMT", "1900-01-01T00:00:00Z"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(as_rfc3339(parse_http_date(text, 2026)), utc);
  }
}

TEST(HttpDateParse, RefusesAnythingOffTheGrammar) {
  // Each text breaks one grammar rule: extra text, case, zone spelling, padding, spacing, tabs,
  // the other form's day name or year width, or an impossible date or time. The 9999 leap second
  // is refused because rolling over would reach year 10000.
  for (std::string_view text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing text
           "Sun, 06 Nov 1994 08:49:37 GMTx",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 gmt",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sun, 06 Nov 1994 08:49:37",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "SUN, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Mon, 06 Nov 1994 08:49:37 GMT",     // wrong weekday
           "Sunday, 06 Nov 1994 08:49:37 GMT",  // long name in the short form
           "Sun, 6 Nov 1994 08:49:37 GMT",      // missing padding
           "Sun,  6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun,06 Nov 1994 08:49:37 GMT",
           "Sun, 06  Nov 1994 08:49:37 GMT",  // extra spaces
           "Sun, 06 Nov 1994  08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37  GMT",
           "Sun,\t06 Nov 1994 08:49:37 GMT",  // tabs
           "Sun, 06\tNov 1994 08:49:37 GMT",
           "Sun, 06-Nov-1994 08:49:37 GMT",
           "Mon, 30 Feb 2026 00:00:00 GMT",  // Feb 30
           "Sun, 29 Feb 2026 00:00:00 GMT",  // not a leap year
           "Tue, 31 Apr 2026 00:00:00 GMT",
           "Fri, 00 Jan 2026 00:00:00 GMT",
           "Fri, 02 Jan 2026 24:00:00 GMT",
           "Fri, 02 Jan 2026 23:60:00 GMT",
           "Fri, 02 Jan 2026 23:59:61 GMT",
           "Fri, 31 Dec 9999 23:59:60 GMT",  // leap second past year 9999
           "Sunday, 06-Nov-94 08:49:37 gmt",
           "Sunday, 06-Nov-94 08:49:37",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sunday, 6-Nov-94 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",  // short name in the long form
           "sunday, 06-Nov-94 08:49:37 GMT",
           "Monday, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06 Nov 94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",  // missing padding
           "Sun Nov   6 08:49:37 1994",
           "Sun Nov  06 08:49:37 1994",
           "Sun Nov  6 08:49:37 1994 ",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sun, Nov  6 08:49:37 1994",
           "Sunday Nov  6 08:49:37 1994",
           "Sun Nov\t 6 08:49:37 1994",
           "Mon Nov  6 08:49:37 1994",
           "Sun Feb 30 08:49:37 1994",
           "Sun Nov  0 08:49:37 1994",
           "1994-11-06T08:49:37Z",
           "784111777",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_http_date(text, 2026)) << as_rfc3339(parse_http_date(text, 2026));
  }
}

// The window is current_year - 49 .. current_year + 50. The last rows probe year 9999 and the
// limits of int, where year_from_two_digits returns -1 and the calendar refuses it.
TEST(HttpDateParse, PlacesTwoDigitYearsWithinFiftyYears) {
  struct Case {
    std::string_view text;
    int current_year;
    std::string_view utc;
  };
  // With 2090 and 30, ahead is 40, giving 2130. With 2079, ahead is 51, giving 2079 + 51 - 100 =
  // 2030. With 10000 and 99, ahead is 99, giving 9999. The Jan-70 rows show the day name is
  // checked against the resolved year.
  for (auto [text, current_year, utc] : std::initializer_list<Case>{
           {"Sunday, 06-Nov-94 08:49:37 GMT", 2026, "1994-11-06T08:49:37Z"},
           {"Friday, 02-Jan-26 00:00:00 GMT", 2026, "2026-01-02T00:00:00Z"},
           {"Wednesday, 01-Jan-76 00:00:00 GMT", 2026, "2076-01-01T00:00:00Z"},  // 50 years ahead
           {"Saturday, 01-Jan-77 00:00:00 GMT", 2026, "1977-01-01T00:00:00Z"},   // 51 years ahead
           {"Wednesday, 01-Jan-70 00:00:00 GMT", 2026, "2070-01-01T00:00:00Z"},
           {"Thursday, 01-Jan-70 00:00:00 GMT", 2026, "refused"},  // the weekday of 2070 differs
           {"Thursday, 01-Jan-70 00:00:00 GMT", 2019, "1970-01-01T00:00:00Z"},
           {"Saturday, 01-Jan-00 00:00:00 GMT", 1999, "2000-01-01T00:00:00Z"},
           {"Monday, 01-Jan-00 00:00:00 GMT", 1949, "1900-01-01T00:00:00Z"},
           {"Sunday, 01-Jan-30 00:00:00 GMT", 2090, "2130-01-01T00:00:00Z"},  // not 2030, 60 years back
           {"Sunday, 01-Jan-30 00:00:00 GMT", 2080, "2130-01-01T00:00:00Z"},
           {"Tuesday, 01-Jan-30 00:00:00 GMT", 2079, "2030-01-01T00:00:00Z"},
           {"Friday, 01-Jan-99 00:00:00 GMT", 9960, "9999-01-01T00:00:00Z"},
           {"Friday, 01-Jan-99 00:00:00 GMT", 10'000, "9999-01-01T00:00:00Z"},
           {"Friday, 01-Jan-99 00:00:00 GMT", 2147483647, "refused"},
           {"Friday, 01-Jan-99 00:00:00 GMT", -2147483647 - 1, "refused"},
       }) {
    SCOPED_TRACE(::testing::Message() << text << " in " << current_year);
    EXPECT_EQ(as_rfc3339(parse_http_date(text, current_year)), utc);
  }
}

TEST(HttpDateParse, UsesTheCurrentYearByDefault) {
  EXPECT_EQ(as_rfc3339(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06T08:49:37Z");
  // The default overload must match an explicit current UTC year for a two-digit RFC 850 year.
  const int year = time::to_utc_fields(time::Instant::now()).year;
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"),
            parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT", year));
}

TEST(HttpDateFormat, WritesImfFixdate) {
  struct Case {
    time::Instant instant;
    std::string_view text;
  };
  for (auto [instant, text] : std::initializer_list<Case>{
           {{784'111'777, 0}, "Sun, 06 Nov 1994 08:49:37 GMT"},
           {{784'111'777, 999'999'999}, "Sun, 06 Nov 1994 08:49:37 GMT"},
           {{0, 0}, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {{-1, 0}, "Wed, 31 Dec 1969 23:59:59 GMT"},
           {time::kEarliestWritable, "Sat, 01 Jan 0000 00:00:00 GMT"},
           {time::kLatestWritable, "Fri, 31 Dec 9999 23:59:59 GMT"},
           {{INT64_MAX, 0}, "Fri, 31 Dec 9999 23:59:59 GMT"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_imf_fixdate(instant), text);
    // Parsing the written text gives the instant with its fraction dropped and clamped down to
    // kLatestWritable.
    EXPECT_EQ(parse_http_date(text, 2026),
              (time::Instant{std::min(instant, time::kLatestWritable).seconds, 0}));
  }
}

}  // namespace
}  // namespace launcher::http_date
