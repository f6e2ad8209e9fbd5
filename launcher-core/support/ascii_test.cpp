/*
 * Table-driven gtest cases for the ascii helpers. Each test builds a small Case struct per row,
 * loops over an initializer_list of rows, calls the function and compares the answer. SCOPED_TRACE
 * names the input so a failing row can be found. The rows probe boundaries: empty text, the bytes
 * just outside each accepted range, control bytes, and bytes above 0x7F that must never count as
 * letters, digits or blanks.
 */
#include "support/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::ascii {
namespace {

// The largest uint64_t, which "18446744073709551615" must parse to.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The limits callers pass: 19 (pax numbers, test ranges), any (HTTP lengths,
// Content-Range, Retry-After) and 5 (a port on a command line). A limit of 19
// refuses every 20-digit text, even one whose value is small; any count
// refuses only values past 2^64 - 1.
TEST(AsciiParseDecimal, DigitLimitIsTheCallersRule) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::optional<std::uint64_t> value;
  };
  // The same text appears under different limits to show that the digit-count test and the
  // overflow test are separate. "00000000000000000001" has 20 digits, so a limit of 19 refuses it
  // before its value is looked at. With kAnyDigitCount it parses to 1.
  for (const auto& c : std::initializer_list<Case>{
           {"", 19, std::nullopt},
           {"", kAnyDigitCount, std::nullopt},
           {"0", 19, 0},
           {"007", 19, 7},
           {"007", kAnyDigitCount, 7},
           {"+1", kAnyDigitCount, std::nullopt},
           {"-1", kAnyDigitCount, std::nullopt},
           {" 1", kAnyDigitCount, std::nullopt},
           {"1 ", kAnyDigitCount, std::nullopt},
           {"1a", kAnyDigitCount, std::nullopt},
           {"0x10", kAnyDigitCount, std::nullopt},
           {"\xEF\xBC\x91", kAnyDigitCount, std::nullopt},  // a full-width digit one
           // 18 digits
           {"999999999999999999", 19, 999'999'999'999'999'999},
           {"999999999999999999", kAnyDigitCount, 999'999'999'999'999'999},
           // 19 digits: the largest 19-digit value fits either way
           {"9999999999999999999", 19, 9'999'999'999'999'999'999u},
           {"9999999999999999999", kAnyDigitCount, 9'999'999'999'999'999'999u},
           {"0000000000000000001", 19, 1},
           // 20 digits
           {"18446744073709551615", 19, std::nullopt},
           {"18446744073709551615", kAnyDigitCount, kMax},
           {"18446744073709551616", kAnyDigitCount, std::nullopt},
           {"99999999999999999999", kAnyDigitCount, std::nullopt},
           {"00000000000000000001", 19, std::nullopt},
           {"00000000000000000001", kAnyDigitCount, 1},
           // more than 20 digits
           {"0000000000000000000000042", 19, std::nullopt},
           {"0000000000000000000000042", kAnyDigitCount, 42},
           {"184467440737095516150", kAnyDigitCount, std::nullopt},
           // five digits; the range check is the caller's
           {"65535", 5, 65535},
           {"99999", 5, 99999},
           {"000001", 5, std::nullopt},
           {"123456", 5, std::nullopt},
       }) {
    // The limit is printed as a number, so kAnyDigitCount shows up as the largest size_t.
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.limit));
    EXPECT_EQ(parse_decimal(c.text, c.limit), c.value);
  }
}

TEST(AsciiAllDigits, OneOrMoreDigitsAndNothingElse) {
  struct Case {
    std::string_view text;
    bool digits;
  };
  // "/:" holds the bytes just below '0' and just above '9'.
  for (const auto& c : std::initializer_list<Case>{{"", false},
                                                   {"0", true},
                                                   {"0123456789", true},
                                                   {"12a", false},
                                                   {" 1", false},
                                                   {"+1", false},
                                                   {"/:", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(all_digits(c.text), c.digits);
  }
}

// Only A to Z change; the neighbours of both alphabets and every byte above
// 0x7F (Latin-1 or UTF-8 letters) stay as they are.
TEST(AsciiToken, HeaderNameCharactersOnly) {
  struct Case {
    std::string_view text;
    bool token;
  };
  // The rows reject separators (':', '(', '/', '"'), space, tab and UTF-8 bytes. is_token_char
  // accepts only ASCII letters, digits and its fixed punctuation list.
  for (const auto& [text, token] : std::initializer_list<Case>{{"Content-Type", true},
                                                               {"x!#$%&'*+-.^_`|~09", true},
                                                               {"", false},
                                                               {"two words", false},
                                                               {"name:", false},
                                                               {"tab\t", false},
                                                               {"caf\xC3\xA9", false},
                                                               {"(comment)", false},
                                                               {"a/b", false},
                                                               {"q\"", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_token(text), token);
  }
}

TEST(AsciiCase, LowerCaseAndComparisonTouchOnlyAToZ) {
  // A string literal can only convert to the string_view overload, which returns a std::string.
  EXPECT_EQ(to_lower("Content-TYPE: X"), "content-type: x");
  // '@', '[', '`' and '{' are the bytes right next to A-Z and a-z, so they catch an off-by-one in
  // the range test.
  EXPECT_EQ(to_lower("@[`{"), "@[`{");
  // Bytes above 0x7F pass through unchanged, whether they are read as UTF-8 or Latin-1.
  EXPECT_EQ(to_lower("\xC3\x84\xC4"), "\xC3\x84\xC4");
  // The single-char overload is constexpr and is the one the string overload applies to each byte.
  EXPECT_EQ(to_lower('Z'), 'z');
  EXPECT_EQ(to_lower('a'), 'a');

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "", true},
           {"Content-Type", "content-type", true},
           {"IDENTITY", "identity", true},
           {"abc", "abcd", false},
           {"@", "`", false},       // 0x40 and 0x60 differ by the case bit but are no letters
           {"[", "{", false},       // the same one past Z
           {"\xC4", "\xE4", false}  // Latin-1 A and a with diaeresis
       }) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    // Both argument orders are checked, because a length mismatch must fail whichever side is
    // longer.
    EXPECT_EQ(iequal(c.a, c.b), c.equal);
    EXPECT_EQ(iequal(c.b, c.a), c.equal);
  }
}

TEST(AsciiReplaceAll, LeftToRightWithoutRescanning) {
  struct Case {
    std::string_view text, from, to, out;
  };
  // In "%20%20" the matches sit at 0 and 3, giving two spaces. In "%2%20" the search finds "%20"
  // at 2, so "%2" is copied before the replacement.
  for (const auto& c : std::initializer_list<Case>{
           {"", "%20", " ", ""},
           {"Data%20Storage", "%20", " ", "Data Storage"},
           {"%20%20", "%20", " ", "  "},
           {"%2%20", "%20", " ", "%2 "},
           {"aaa", "aa", "a", "aa"},
           {"a\\b\\c", "\\", "/", "a/b/c"},
           {"no match", "x", "y", "no match"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out);
  }
}

TEST(AsciiTrimBlanks, OnlySpacesAndTabsAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  // Only space and tab are trimmed. CR, LF, vertical tab and form feed stay, even at the ends.
  for (const auto& c : std::initializer_list<Case>{
           {"", ""},
           {" \t ", ""},
           {" \t a b \t ", "a b"},
           {"\r\na\n", "\r\na\n"},
           {"\va\f", "\va\f"},
           {"\xC2\xA0"
            "a",
            "\xC2\xA0"
            "a"},  // a no-break space is not blank
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_blanks(c.text), c.trimmed);
  }
}

TEST(AsciiHeaderValue, VisibleAsciiSpaceAndTabOnly) {
  struct Case {
    std::string_view value;
    bool visible;
  };
  // The NUL row needs an explicit length of 3, because building a string_view from a bare literal
  // would stop at the NUL.
  for (const auto& c : std::initializer_list<Case>{
           {"", true},
           {"text/html; charset=utf-8", true},
           {"a\tb c", true},
           {" ~!", true},
           {"\x7F", false},
           {"\x1F", false},
           {"a\rb", false},
           {"a\nb", false},
           {std::string_view("a\0b", 3), false},
           {"caf\xC3\xA9", false},
           {"\xFF", false},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_visible_header_value(c.value), c.visible);
  }
}

TEST(AsciiMediaType, TextBeforeTheFirstSemicolonTrimmed) {
  struct Case {
    std::string_view content_type, media_type;
  };
  // ";charset=x" yields an empty type because find returns 0. "text/ html" keeps its inner blank
  // because only the ends are trimmed.
  for (const auto& c : std::initializer_list<Case>{
           {"", ""},
           {"text/html", "text/html"},
           {" Text/HTML ; charset=x", "Text/HTML"},
           {"\tapplication/json\t", "application/json"},
           {"application/json;", "application/json"},
           {";charset=x", ""},
           {"a;b;c", "a"},
           {"text/ html", "text/ html"},
       }) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(media_type(c.content_type), c.media_type);
  }
}

}  // namespace
}  // namespace launcher::ascii
