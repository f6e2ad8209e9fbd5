// ASCII-only text rules for protocol fields, archive headers and command
// lines: digits, case, blanks, header values and media types. None of these
// looks at the locale, and none treats a byte above 0x7F as a letter, a digit
// or a blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::ascii {

// A digit limit for parse_decimal: any number of digits (leading zeros
// included); only a value above 2^64 - 1 is refused.
inline constexpr std::size_t kAnyDigitCount = std::numeric_limits<std::size_t>::max();

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// One or more digits and nothing else.
bool all_digits(std::string_view text);

// An unsigned decimal: one to `max_digits` digits, no sign, no blanks, no
// other byte. A value above 2^64 - 1 is refused whatever the limit, so a
// limit of 19 or less can never meet that case.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t max_digits);

// A to Z become a to z; every other byte stays as it is.
constexpr char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string to_lower(std::string_view text);
// Equal once both sides are lower-cased as above.
bool iequal(std::string_view a, std::string_view b);

// Every occurrence of `from` (not empty) replaced by `to`, left to right,
// byte for byte; replaced text is not looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Without the spaces and tabs at both ends (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

// HTTP's token: one or more letters, digits or !#$%&'*+-.^_`|~, which is
// what a header field name may be.
bool is_token_char(char c);
bool is_token(std::string_view text);

// Every byte is visible ASCII (0x21 to 0x7E), a space or a tab: what a header
// value the launcher reads may hold. The empty value passes.
bool is_visible_header_value(std::string_view value);

// The media type of a Content-Type value: the text before the first ";",
// blanks trimmed, case kept. Compare it with iequal.
std::string_view media_type(std::string_view content_type);

}  // namespace launcher::ascii
