/*
 * Converts between Instant (whole POSIX seconds plus nanoseconds), UTC calendar fields and RFC
 * 3339 text, using the std::chrono calendar types for day arithmetic. Writers clamp the instant to
 * the writable range, split it into fields with to_utc_fields, then append fixed-width numbers, a
 * 3-, 6- or 9-digit fraction and the offset. parse_rfc3339 runs a TextReader through read_fields
 * and then read_offset, requires the end of the text, and converts the fields without a range
 * check. It then subtracts the offset and only afterwards checks the writable range.
 */
#include "support/time.hpp"

#include <algorithm>

#include "support/text_reader.hpp"

namespace launcher::time {
namespace {

namespace chrono = std::chrono;

constexpr uint32_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero; this rounds toward negative infinity instead. Example: -1 /
// 86400 is 0 with remainder -1, so the result is -1, the day before the epoch.
int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// An out-of-range nanos is first carried into seconds. When seconds already exceeds the latest
// writable instant, carrying is skipped, which keeps the addition from overflowing near INT64_MAX.
// std::clamp then compares with the defaulted operator<, seconds first and nanos second.
Instant clamp_writable(Instant instant) {
  if (instant.nanos >= kNanosPerSecond) {
    if (instant.seconds > kLatestWritable.seconds) return kLatestWritable;
    instant.seconds += instant.nanos / kNanosPerSecond;
    instant.nanos %= kNanosPerSecond;
  }
  return std::clamp(instant, kEarliestWritable, kLatestWritable);
}

bool is_writable(Instant instant) {
  return instant >= kEarliestWritable && instant <= kLatestWritable;
}

// The fields read as if they were UTC, without the writable-range check, so a
// reader can still apply a zone offset that moves the instant back into range.
std::optional<Instant> fields_as_utc(const UtcFields& fields) {
  // The year is checked before it reaches chrono::year, and the day is checked only up to 31 here;
  // date.ok() below rejects days such as 04-31 or a 02-29 outside a leap year.
  if (fields.year < 0 || fields.year > 9999 || fields.month < 1 || fields.month > 12 || fields.day < 1 ||
      fields.day > 31 || fields.hour > 23 || fields.minute > 59 || fields.second > 60 ||
      fields.nanos >= kNanosPerSecond)
    return std::nullopt;
  const chrono::year_month_day date{chrono::year{fields.year}, chrono::month{fields.month},
                                    chrono::day{fields.day}};
  if (!date.ok()) return std::nullopt;
  const int64_t days = chrono::sys_days{date}.time_since_epoch().count();
  // Second 60 needs no special case: 23:59:60 adds 86400 seconds to the day and lands on 00:00:00
  // of the next day.
  return Instant{days * kSecondsPerDay + fields.hour * 3600 + fields.minute * 60 + fields.second,
                 fields.nanos};
}

// Writes exactly width digits, padded with leading zeros, by filling the buffer from the right;
// width must be at most 10 to fit the buffer.
void append_number(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void append_date_time(std::string& out, const UtcFields& fields) {
  append_number(out, static_cast<unsigned>(fields.year), 4);
  out.push_back('-');
  append_number(out, fields.month, 2);
  out.push_back('-');
  append_number(out, fields.day, 2);
  out.push_back('T');
  append_number(out, fields.hour, 2);
  out.push_back(':');
  append_number(out, fields.minute, 2);
  out.push_back(':');
  append_number(out, fields.second, 2);
}

// Picks the shortest of 3, 6 or 9 digits that loses nothing. Example: 500'000'000 writes ".500".
// 120'000 is not a multiple of 1'000'000, so it goes to the 6-digit branch and writes ".000120".
void append_fraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1'000'000 == 0) {
    append_number(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_number(out, nanos / 1'000, 6);
  } else {
    append_number(out, nanos, 9);
  }
}

// Reads the fixed grammar of RFC 3339 left to right; each step fails on the
// first unexpected byte.

// time-offset, as seconds east of UTC.
std::optional<int64_t> read_offset(TextReader& reader) {
  // "Z" and an offset of "+00:00" or "-00:00" all give 0.
  if (reader.accept_either('Z', 'z')) return 0;
  int64_t sign;
  if (reader.accept('+')) {
    sign = 1;
  } else if (reader.accept('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const auto hours = reader.digits(2);
  // The hours are checked before the colon is consumed; a failed read leaves the reader wherever
  // it stopped, but the parse is abandoned anyway.
  if (!hours || *hours > 23 || !reader.accept(':')) return std::nullopt;
  const auto minutes = reader.digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  // The parser subtracts this value from the local time. Example: +01:00 is 3600, so 00:30+01:00
  // becomes 23:30 UTC on the day before.
  return sign * (*hours * 3600 + *minutes * 60);
}

std::optional<UtcFields> read_fields(TextReader& reader) {
  // Only the shape is read here (fixed digit counts and separators); the ranges and the calendar
  // are checked later in fields_as_utc.
  const auto year = reader.digits(4);
  if (!year || !reader.accept('-')) return std::nullopt;
  const auto month = reader.digits(2);
  if (!month || !reader.accept('-')) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.accept_either('T', 't')) return std::nullopt;
  const auto hour = reader.digits(2);
  if (!hour || !reader.accept(':')) return std::nullopt;
  const auto minute = reader.digits(2);
  if (!minute || !reader.accept(':')) return std::nullopt;
  const auto second = reader.digits(2);
  if (!second) return std::nullopt;
  const auto nanos = reader.fraction();
  if (!nanos) return std::nullopt;
  return UtcFields{static_cast<int>(*year), *month, *day, *hour, *minute, *second, *nanos};
}

}  // namespace

Instant Instant::now() {
  return from_time_point(chrono::system_clock::now());
}

Instant Instant::from_time_point(chrono::system_clock::time_point point) {
  const auto since_epoch = chrono::duration_cast<chrono::nanoseconds>(point.time_since_epoch());
  const auto whole = chrono::floor<chrono::seconds>(since_epoch);
  // floor, not truncation, keeps nanos non-negative before 1970. Example: -1 ns floors to -1 s,
  // leaving 999'999'999 ns.
  return Instant{whole.count(), static_cast<uint32_t>((since_epoch - whole).count())};
}

std::optional<Instant> from_utc_fields(const UtcFields& fields) {
  const auto instant = fields_as_utc(fields);
  if (!instant || !is_writable(*instant)) return std::nullopt;
  return instant;
}

UtcFields to_utc_fields(Instant instant) {
  // Clamping first keeps days inside years 0000..9999 for the chrono conversion. floor_div keeps
  // of_day in 0..86399 for negative seconds.
  instant = clamp_writable(instant);
  const int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  const auto of_day = static_cast<unsigned>(instant.seconds - days * kSecondsPerDay);
  const chrono::year_month_day date{chrono::sys_days{chrono::days{days}}};
  return UtcFields{static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()),
                   of_day / 3600,
                   of_day / 60 % 60,
                   of_day % 60,
                   instant.nanos};
}

unsigned day_of_week(int year, unsigned month, unsigned day) {
  const chrono::year_month_day date{chrono::year{year}, chrono::month{month}, chrono::day{day}};
  // chrono's c_encoding numbers the weekdays 0 = Sunday through 6 = Saturday.
  return chrono::weekday{chrono::sys_days{date}}.c_encoding();
}

std::string format_rfc3339(Instant instant, OffsetStyle style) {
  const UtcFields fields = to_utc_fields(instant);
  std::string out;
  // 19 characters of date and time, at most 10 of fraction and 6 of "+00:00" make 35.
  out.reserve(35);
  append_date_time(out, fields);
  append_fraction(out, fields.nanos);
  out += style == OffsetStyle::z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_seconds_z(Instant instant) {
  std::string out;
  // 19 characters of date and time plus "Z".
  out.reserve(20);
  append_date_time(out, to_utc_fields(instant));
  out.push_back('Z');
  return out;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  TextReader reader(text);
  const auto fields = read_fields(reader);
  if (!fields) return std::nullopt;
  const auto offset = read_offset(reader);
  if (!offset || !reader.at_end()) return std::nullopt;
  // The range check is deferred until after the offset is applied. Example:
  // "0000-01-01T00:00:00-01:00" sits at the earliest instant before the shift and one hour inside
  // the range after it.
  auto instant = fields_as_utc(*fields);
  if (!instant) return std::nullopt;
  instant->seconds -= *offset;
  if (!is_writable(*instant)) return std::nullopt;
  return instant;
}

}  // namespace launcher::time
