// Instants and their RFC 3339 text. An Instant covers the years 0000 to 9999
// at nanosecond precision; a single int64 count of nanoseconds since 1970 would
// stop short of 2263, hence whole seconds plus a nanosecond part.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::time {

struct Instant {
  // Seconds since 1970-01-01T00:00:00Z, leap seconds not counted (POSIX time);
  // negative before 1970.
  int64_t seconds = 0;
  // Always below 1'000'000'000.
  uint32_t nanos = 0;

  static Instant now();
  static Instant from_time_point(std::chrono::system_clock::time_point point);

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The range every writer here can spell with a four-digit year; readers return
// nothing outside it, so whatever was read can be written again.
inline constexpr Instant kEarliestWritable{-62'167'219'200, 0};          // 0000-01-01T00:00:00Z
inline constexpr Instant kLatestWritable{253'402'300'799, 999'999'999};  // 9999-12-31T23:59:59.999999999Z

// A date and time of day in UTC, as a text writes it.
struct UtcFields {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;  // 60 only on input, for a leap second
  uint32_t nanos = 0;
};

// Checks the calendar date (leap years included), hour 0..23, minute 0..59,
// second 0..60 and nanos; a leap second 60 becomes the first second of the
// next minute, since POSIX time has no place for it. Refuses results outside
// kEarliestWritable..kLatestWritable.
std::optional<Instant> from_utc_fields(const UtcFields& fields);

// `instant` is first clamped to kEarliestWritable..kLatestWritable.
UtcFields to_utc_fields(Instant instant);

// 0 = Sunday .. 6 = Saturday; the date must be valid.
unsigned day_of_week(int year, unsigned month, unsigned day);

enum class OffsetStyle {
  plus_zero,  // "+00:00"
  z,          // "Z"
};

// RFC 3339 in UTC. The fraction appears only when not zero, with 3, 6 or 9
// digits, the fewest that show every non-zero digit. Instants outside the
// writable range are clamped to it.
//
// Stores sort these texts as strings, so within the plus_zero style text order
// is time order: the fields before the fraction have fixed widths, and where
// one text has fewer fraction digits it continues with '+' (0x2B), which sorts
// below both '.' (0x2E) and every digit, exactly as the missing zeros would.
// The z style does NOT keep that order once fractions are mixed ('Z' is 0x5A,
// above '.' and the digits): "...:05Z" sorts after "...:05.500Z". Texts that
// must sort use plus_zero or format_rfc3339_seconds_z.
std::string format_rfc3339(Instant instant, OffsetStyle style);

// Whole seconds (the fraction is dropped, not rounded) with "Z", e.g.
// "2026-01-02T03:04:05Z". All such texts have one shape, so they sort in time
// order.
std::string format_rfc3339_seconds_z(Instant instant);

// RFC 3339 date-time and nothing else: full-date "T" full-time, 'T' and 'Z' in
// either case, one or more fraction digits (those past the ninth are dropped),
// offset "Z" or +HH:MM / -HH:MM (hours 00..23, minutes 00..59; "-00:00" reads
// as UTC). Leap second 60 reads as the next second. The result is the UTC
// instant.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace launcher::time
