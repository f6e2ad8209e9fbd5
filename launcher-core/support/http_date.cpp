/*
 * Reads the three HTTP-date forms exactly as the grammar spells them, and writes IMF-fixdate. Each
 * reader walks a TextReader through its form token by token, requires the text to end right after
 * it, and fills a time::UtcFields. to_instant then converts those fields and refuses the date
 * unless the day name matches the real weekday. Because IMF needs a short name then ", ", RFC 850
 * a long name then ", ", and asctime a short name then a space, at most one reader can accept a
 * given text.
 */
#include "support/http_date.hpp"

#include <array>
#include <cstdint>

#include "support/text_reader.hpp"

namespace launcher::http_date {
namespace {

// Index 0 is Sunday, the same numbering time::day_of_week returns, so a name index can be compared
// with it directly.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
// Index 0 is January: readers add 1 and the formatter subtracts 1 to match the 1-based month of
// UtcFields.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// time-of-day = hour ":" minute ":" second
bool read_time_of_day(TextReader& reader, time::UtcFields& fields) {
  // Each part must be exactly two digits ("8:49:37" is refused). Nothing is range-checked here, so
  // 24:00:00 or 23:59:61 reach to_instant, where the calendar conversion yields no instant.
  const auto hour = reader.digits(2);
  if (!hour || !reader.accept(":")) return false;
  const auto minute = reader.digits(2);
  if (!minute || !reader.accept(":")) return false;
  const auto second = reader.digits(2);
  if (!second) return false;
  fields.hour = *hour;
  fields.minute = *minute;
  fields.second = *second;
  return true;
}

// weekday is the day-name index read from the text, so a valid date with the wrong name ("Mon, 06
// Nov 1994") is refused here.
std::optional<time::Instant> to_instant(const time::UtcFields& fields, unsigned weekday) {
  const auto instant = time::from_utc_fields(fields);
  if (!instant || time::day_of_week(fields.year, fields.month, fields.day) != weekday) return std::nullopt;
  return instant;
}

int year_from_two_digits(unsigned two_digits, int current_year) {
  const int64_t current = current_year;
  // ahead is (two_digits - current) mod 100; the +100 and second % force it into 0..99, because %
  // keeps the sign. With current 2026 and 94: -1932 % 100 = -32, +100 = 68. Since 68 > 50, the
  // year is 2026 + 68 - 100 = 1994. With 76, ahead is exactly 50, which stays ahead: 2076. The
  // 64-bit type keeps the subtraction from overflowing for extreme years.
  const int64_t ahead = ((static_cast<int64_t>(two_digits) - current) % 100 + 100) % 100;
  const int64_t year = ahead > 50 ? current + ahead - 100 : current + ahead;
  // Outside 0..9999 the calendar check refuses it anyway; -1 keeps it in int.
  return year < 0 || year > 9999 ? -1 : static_cast<int>(year);
}

// IMF-fixdate = day-name "," SP date1 SP time-of-day SP GMT
// date1       = day SP month SP year
std::optional<time::Instant> read_imf_fixdate(std::string_view text) {
  TextReader reader(text);
  time::UtcFields fields;
  const auto weekday = reader.name(kDayNames);
  if (!weekday || !reader.accept(", ")) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.accept(" ")) return std::nullopt;
  const auto month = reader.name(kMonthNames);
  if (!month || !reader.accept(" ")) return std::nullopt;
  const auto year = reader.digits(4);
  if (!year || !reader.accept(" ")) return std::nullopt;
  // at_end refuses any trailing text, such as a space or "GMTx".
  if (!read_time_of_day(reader, fields) || !reader.accept(" GMT") || !reader.at_end()) return std::nullopt;
  fields.year = static_cast<int>(*year);
  fields.month = *month + 1;
  fields.day = *day;
  return to_instant(fields, *weekday);
}

// rfc850-date = day-name-l "," SP date2 SP time-of-day SP GMT
// date2       = day "-" month "-" 2DIGIT
std::optional<time::Instant> read_rfc850_date(std::string_view text, int current_year) {
  TextReader reader(text);
  time::UtcFields fields;
  const auto weekday = reader.name(kLongDayNames);
  if (!weekday || !reader.accept(", ")) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.accept("-")) return std::nullopt;
  const auto month = reader.name(kMonthNames);
  if (!month || !reader.accept("-")) return std::nullopt;
  const auto year = reader.digits(2);
  if (!year || !reader.accept(" ")) return std::nullopt;
  if (!read_time_of_day(reader, fields) || !reader.accept(" GMT") || !reader.at_end()) return std::nullopt;
  fields.year = year_from_two_digits(*year, current_year);
  fields.month = *month + 1;
  fields.day = *day;
  return to_instant(fields, *weekday);
}

// asctime-date = day-name SP date3 SP time-of-day SP year
// date3        = month SP ( 2DIGIT / ( SP DIGIT ) )
std::optional<time::Instant> read_asctime_date(std::string_view text) {
  TextReader reader(text);
  time::UtcFields fields;
  const auto weekday = reader.name(kDayNames);
  if (!weekday || !reader.accept(" ")) return std::nullopt;
  const auto month = reader.name(kMonthNames);
  if (!month || !reader.accept(" ")) return std::nullopt;
  // A leading space marks a space-padded day of one digit; otherwise two digits are required. In
  // "Nov  06", the padding is consumed, "0" is read alone, and the space expected next is missing.
  const auto day = reader.accept(" ") ? reader.digits(1) : reader.digits(2);
  if (!day || !reader.accept(" ")) return std::nullopt;
  if (!read_time_of_day(reader, fields) || !reader.accept(" ")) return std::nullopt;
  const auto year = reader.digits(4);
  if (!year || !reader.at_end()) return std::nullopt;
  fields.year = static_cast<int>(*year);
  fields.month = *month + 1;
  fields.day = *day;
  return to_instant(fields, *weekday);
}

void append_two_digits(std::string& out, unsigned value) {
  // Writes only the last two decimal digits. The year is passed as hundreds and remainder, so it
  // must lie in 0..9999 to come out right.
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<time::Instant> parse_http_date(std::string_view text, int current_year) {
  if (auto instant = read_imf_fixdate(text)) return instant;
  if (auto instant = read_rfc850_date(text, current_year)) return instant;
  return read_asctime_date(text);
}

std::optional<time::Instant> parse_http_date(std::string_view text) {
  return parse_http_date(text, time::to_utc_fields(time::Instant::now()).year);
}

std::string format_imf_fixdate(time::Instant instant) {
  const time::UtcFields fields = time::to_utc_fields(instant);
  std::string out;
  // 29 is the fixed length of an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
  out.reserve(29);
  // Only whole-second UTC fields are written. The formatter never checks the range itself, so
  // keeping the year within 0..9999 rests on to_utc_fields.
  out += kDayNames[time::day_of_week(fields.year, fields.month, fields.day)];
  out += ", ";
  append_two_digits(out, fields.day);
  out.push_back(' ');
  out += kMonthNames[fields.month - 1];
  out.push_back(' ');
  append_two_digits(out, static_cast<unsigned>(fields.year) / 100);
  append_two_digits(out, static_cast<unsigned>(fields.year) % 100);
  out.push_back(' ');
  append_two_digits(out, fields.hour);
  out.push_back(':');
  append_two_digits(out, fields.minute);
  out.push_back(':');
  append_two_digits(out, fields.second);
  out += " GMT";
  return out;
}

}  // namespace launcher::http_date
