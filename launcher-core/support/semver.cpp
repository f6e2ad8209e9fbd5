/*
 * Turns version text into a Version, writes it back and orders two Versions. `parse` walks the
 * text once with a Reader cursor, taking the three numbers with the dots between them, then an
 * optional "-" part and an optional "+" part, and rejects anything left over. The first problem
 * found ends parsing with a ParseError. The ordering helpers split the stored identifier strings
 * again at dots and rely on `parse` having already checked them.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>

#include "support/ascii.hpp"

namespace launcher::semver {
namespace {

// Returns tl::unexpected, which converts into the error side of any tl::expected whose error type
// is ParseError, so every Reader method and `parse` can use it.
tl::unexpected<ParseError> error(std::string text) {
  return tl::make_unexpected(ParseError{std::move(text)});
}

// 'c' for printable ASCII, \xNN for anything else.
std::string quoted(char c) {
  // The cast keeps bytes from 0x80 upward from turning negative, so a char holding -1 prints as
  // \xFF.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  return hex;
}

bool is_identifier_char(char c) {
  return ascii::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // `position_` only moves one step at a time after a successful peek, so it never passes the end;
  // `peek` must not be called when `at_end` is true.
  bool at_end() const { return position_ == text_.size(); }
  char peek() const { return text_[position_]; }
  void skip() { ++position_; }

  tl::expected<std::uint64_t, ParseError> number(std::string_view part) {
    const std::string where = std::string(part) + " version number";
    if (at_end()) return error("unexpected end of input while parsing " + where);
    if (!ascii::is_digit(peek()))
      return error("unexpected character " + quoted(peek()) + " while parsing " + where);
    const std::size_t start = position_;
    std::uint64_t value = 0;
    while (!at_end() && ascii::is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Checks for overflow before multiplying. With max = 18446744073709551615 and value
      // 1844674407370955161, digit 5 passes because (max-5)/10 equals value, and gives exactly
      // max. Digit 6 fails because (max-6)/10 is 1844674407370955160.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return error("value of " + where + " exceeds " +
                     std::to_string(std::numeric_limits<std::uint64_t>::max()));
      value = value * 10 + digit;
      skip();
    }
    // Checked only after the whole run of digits is read, so "0" passes while "01" and "00" are
    // refused.
    if (position_ - start > 1 && text_[start] == '0') return error("invalid leading zero in " + where);
    return value;
  }

  tl::expected<void, ParseError> dot(std::string_view after) {
    if (at_end()) return error("unexpected end of input after " + std::string(after) + " version number");
    if (peek() != '.')
      return error("unexpected character " + quoted(peek()) + " after " + std::string(after) +
                   " version number");
    skip();
    return {};
  }

  // Dot-separated identifiers up to `stop` (or the end); `what` names them in
  // errors. Numeric pre-release identifiers must not have leading zeros.
  tl::expected<std::string, ParseError> identifiers(std::string_view what, std::optional<char> stop,
                                                    bool numeric_leading_zero_allowed) {
    const std::size_t start = position_;
    std::size_t segment_start = position_;
    // Runs at every dot and once at the end, so "a..b", a trailing "." and an empty part right
    // after "-" or "+" all report an empty segment.
    auto end_segment = [&]() -> tl::expected<void, ParseError> {
      const std::string_view segment = text_.substr(segment_start, position_ - segment_start);
      if (segment.empty()) return error("empty identifier segment in " + std::string(what));
      // Only all-digit segments longer than one character count, so for a pre-release "01" is
      // refused but "0a" and "0" are accepted.
      if (!numeric_leading_zero_allowed && segment.size() > 1 && segment[0] == '0' &&
          ascii::all_digits(segment))
        return error("invalid leading zero in " + std::string(what));
      return {};
    };
    // The stop character is left unread, so `parse` sees the '+' and goes on to the build part.
    while (!at_end() && !(stop && peek() == *stop)) {
      const char c = peek();
      if (c == '.') {
        if (auto ended = end_segment(); !ended) return tl::make_unexpected(ended.error());
        skip();
        segment_start = position_;
      } else if (is_identifier_char(c)) {
        skip();
      } else {
        return error("unexpected character " + quoted(c) + " in " + std::string(what));
      }
    }
    if (auto ended = end_segment(); !ended) return tl::make_unexpected(ended.error());
    return std::string(text_.substr(start, position_ - start));
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// Splits at the next "." (or the end) and advances `rest` past it.
std::string_view next_identifier(std::string_view& rest) {
  // When there is no dot, substr with npos takes the whole rest and `rest` becomes empty, which
  // ends the caller's loop.
  const std::size_t dot = rest.find('.');
  const std::string_view identifier = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return identifier;
}

// Digits only, no leading zeros to worry about (the parser refused them), so
// the longer number is the larger one.
std::strong_ordering compare_numeric_identifiers(std::string_view a, std::string_view b) {
  // Compares by length first, so digit runs of any length work without conversion: "10" against
  // "9" gives greater on length alone.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Build numbers compare by value first, then the spelling with fewer leading
// zeros ranks first.
std::strong_ordering compare_build_numbers(std::string_view left, std::string_view right) {
  // When the text is all zeros, find_first_not_of gives npos, and min turns that into size(), so
  // "000" leaves an empty value. For "01" against "1", the values are equal and the longer
  // spelling ranks after. For "0" against "00", both values are empty and "0" ranks first.
  const std::string_view left_value = left.substr(std::min(left.find_first_not_of('0'), left.size()));
  const std::string_view right_value = right.substr(std::min(right.find_first_not_of('0'), right.size()));
  const std::strong_ordering order = compare_numeric_identifiers(left_value, right_value);
  return order != 0 ? order : left.size() <=> right.size();
}

// Dot-separated identifiers side by side: numbers by `compare_numbers` and
// below any text, text by bytes; when one list is a prefix of the other, the
// longer ranks higher. Both lists are non-empty.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b,
                                         std::strong_ordering (*compare_numbers)(std::string_view,
                                                                                 std::string_view)) {
  while (!a.empty() && !b.empty()) {
    const std::string_view left = next_identifier(a);
    const std::string_view right = next_identifier(b);
    const bool left_numeric = ascii::all_digits(left);
    const bool right_numeric = ascii::all_digits(right);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left_numeric && right_numeric) {
      order = compare_numbers(left, right);
    } else if (left_numeric != right_numeric) {
      // A numeric identifier ranks below any identifier that is not all digits, whatever its
      // value.
      order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left.compare(right) <=> 0;
    }
    if (order != 0) return order;
  }
  // Whichever side still has identifiers ranks higher: with "alpha" against "alpha.1", `a` runs
  // out first, and false <=> true gives less.
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // An empty pre-release gives true <=> false, which is greater, so 1.0.0 ranks above 1.0.0-alpha.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none ranks above any
  return compare_identifiers(a, b, compare_numeric_identifiers);
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // Here the test is reversed: an empty build gives false <=> true, which is less, so 1.0.0 ranks
  // below 1.0.0+1.
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();  // none ranks below any
  return compare_identifiers(a, b, compare_build_numbers);
}

}  // namespace

tl::expected<Version, ParseError> parse(std::string_view text) {
  // Caught here so that empty input gets its own message instead of the major number's
  // end-of-input error.
  if (text.empty()) return error("empty string, expected a semantic version");
  Reader reader(text);
  Version version;
  auto major = reader.number("major");
  if (!major) return tl::make_unexpected(major.error());
  version.major = *major;
  if (auto dot = reader.dot("major"); !dot) return tl::make_unexpected(dot.error());
  auto minor = reader.number("minor");
  if (!minor) return tl::make_unexpected(minor.error());
  version.minor = *minor;
  if (auto dot = reader.dot("minor"); !dot) return tl::make_unexpected(dot.error());
  auto patch = reader.number("patch");
  if (!patch) return tl::make_unexpected(patch.error());
  version.patch = *patch;

  // The pre-release part is only looked for before the build part. In "1.0.0+b-c" the '-' is an
  // ordinary identifier character inside the build "b-c".
  if (!reader.at_end() && reader.peek() == '-') {
    reader.skip();
    auto pre = reader.identifiers("pre-release identifier", '+', false);
    if (!pre) return tl::make_unexpected(pre.error());
    version.pre_release = std::move(*pre);
  }
  if (!reader.at_end() && reader.peek() == '+') {
    reader.skip();
    auto build = reader.identifiers("build metadata", std::nullopt, true);
    if (!build) return tl::make_unexpected(build.error());
    version.build = std::move(*build);
  }
  // Catches anything else left over, such as a fourth ".1" or a trailing blank.
  if (!reader.at_end())
    return error("unexpected character " + quoted(reader.peek()) + " after patch version number");
  return version;
}

// An empty part is left out. Since `parse` never stores an empty part after "-" or "+", reading
// the output back gives the same Version.
std::string to_string(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  return compare_pre_release(a.pre_release, b.pre_release);
}

// Build metadata only decides between versions of equal precedence, so results agree with ==.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = compare_precedence(a, b); order != 0) return order;
  return compare_build(a.build, b.build);
}

}  // namespace launcher::semver
