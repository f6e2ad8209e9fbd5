/*
 * Implements the ASCII-only helpers declared in the header: character tests, digit and token
 * checks, a decimal parser that refuses 64-bit overflow, lower-casing and case-insensitive
 * comparison, blank trimming, header-value checks, media-type extraction and substring
 * replacement. Each function works byte by byte on a string_view. The ones that return a view
 * point into their input, so the caller must keep that input alive.
 */
#include "support/ascii.hpp"

#include <algorithm>

namespace launcher::ascii {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t max_digits) {
  // The size test runs before any digit is read, so leading zeros count toward `max_digits`.
  // Passing kAnyDigitCount turns this test off.
  if (text.size() > max_digits || !all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This rejects any step whose result would pass 2^64 - 1. For "18446744073709551616", value is
    // 1844674407370955161 before the last digit 6. (max - 6) / 10 is 1844674407370955160, which is
    // smaller, so the text is refused. With a last digit of 5 the bound is 1844674407370955161,
    // and the text is accepted as the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many bytes of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte let through, and 0x7F (DEL) falls outside the range.
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
}

std::string_view media_type(std::string_view content_type) {
  // When there is no ';', find returns npos and substr keeps the whole value.
  return trim_blanks(content_type.substr(0, content_type.find(';')));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // Each search resumes just past the previous match. For "aaa" with "aa", the match at 0 moves
  // start to 2, so the last "a" is copied unchanged and the result is "aa".
  for (std::size_t found; (found = text.find(from, start)) != std::string_view::npos;
       start = found + from.size())
    out.append(text.substr(start, found - start)).append(to);
  return out.append(text.substr(start));
}

}  // namespace launcher::ascii
