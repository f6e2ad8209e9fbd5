/*
 * Tests the semantic version parser, the printer and both orderings. Each accepted case must print
 * back to exactly its input, and each refused case must carry an exact reason text. The ordering
 * cases check compare_precedence, which ignores build metadata, against compare and operator==,
 * which do not. The helper v lets a bad literal fail its test without stopping the remaining
 * checks.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::semver {
namespace {

// Parses text that the test expects to be valid; on failure it records a non-fatal failure and
// returns a default Version.
Version v(std::string_view text) {
  auto parsed = parse(text);
  // The streamed message is only evaluated when the expectation fails, so error() is read only on
  // a failed parse.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text;
  return parsed.value_or(Version{});
}

TEST(SemverParse, ReadsEveryPartAndWritesItBack) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // Each case gives the five parts and requires to_string to rebuild the original text, so nothing
  // is lost or normalised on the way.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.12", 1, 0, 12, "", ""},
           {"0.0.0", 0, 0, 0, "", ""},
           {"1.0.12+build.7", 1, 0, 12, "", "build.7"},
           {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
           {"1.2.3-0.a-b.0+001.x-y", 1, 2, 3, "0.a-b.0", "001.x-y"},
           {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, "", ""},
           {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
       }) {
    SCOPED_TRACE(c.text);
    const Version version = v(c.text);
    EXPECT_EQ(version.major, c.major);
    EXPECT_EQ(version.minor, c.minor);
    EXPECT_EQ(version.patch, c.patch);
    EXPECT_EQ(version.pre_release, c.pre);
    EXPECT_EQ(version.build, c.build);
    EXPECT_EQ(to_string(version), c.text);
  }
}

TEST(SemverParse, RefusesWhatTheGrammarDoesNotAllowWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // The reasons tell "after" a finished number from "while parsing" an unfinished one: "1" stops
  // after the major number, but "1.2." stops inside the patch number. Printable bytes are quoted
  // and the others are written as \x with two hex digits.
  for (const Case& c : std::initializer_list<Case>{
           {"", "empty string, expected a semantic version"},
           {"1", "unexpected end of input after major version number"},
           {"1.2", "unexpected end of input after minor version number"},
           {"1.2.", "unexpected end of input while parsing patch version number"},
           {"v1.2.3", "unexpected character 'v' while parsing major version number"},
           {" 1.2.3", "unexpected character ' ' while parsing major version number"},
           {"1.2.3 ", "unexpected character ' ' after patch version number"},
           {"01.2.3", "invalid leading zero in major version number"},
           {"1.02.3", "invalid leading zero in minor version number"},
           {"1.2.03", "invalid leading zero in patch version number"},
           {"1.2.3-01", "invalid leading zero in pre-release identifier"},
           {"1.2.3-", "empty identifier segment in pre-release identifier"},
           {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
           {"1.2.3+", "empty identifier segment in build metadata"},
           {"1.2.3+a.", "empty identifier segment in build metadata"},
           {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
           {"1.2.3+\xC3\xA9", "unexpected character \\xC3 in build metadata"},
           {"1.2.3.4", "unexpected character '.' after patch version number"},
           {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
           {"1.2.3\n", "unexpected character \\x0A after patch version number"},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text, c.reason);
  }
}

TEST(SemverParse, BuildIdentifiersMayHaveLeadingZeros) {
  EXPECT_EQ(v("1.0.0+007").build, "007");
  // A lone "0" has no leading zero, so it is a valid numeric pre-release identifier, while "01"
  // above is refused.
  EXPECT_EQ(v("1.0.0-0").pre_release, "0");
}

// The precedence chain of the standard's own example, each one below the next.
TEST(SemverOrder, PrecedenceFollowsTheStandardsChain) {
  // Listed in ascending order, so an index comparison gives the expected answer for all 169
  // ordered pairs. "beta.2" comes before "beta.11" and "2.0.0" before "10.0.0" because numbers
  // compare by value, and "alpha" comes before "alpha.1" because the shorter identifier list is
  // lower.
  const std::vector<std::string_view> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                               "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                               "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                               "1.1.0-rc.10", "1.1.0",         "2.0.0",
                                               "10.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + std::string(chain[j]));
      EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[j])), i <=> j);
      // No entry has build metadata, so the total order must agree with precedence here.
      EXPECT_EQ(compare(v(chain[i]), v(chain[j])), i <=> j);
    }
  }
}

TEST(SemverOrder, BuildMetadataIsIgnoredForPrecedenceButBreaksTiesInTheTotalOrder) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering precedence, total;
  };
  using O = std::strong_ordering;
  // Precedence always ignores build metadata, and the total order then compares it identifier by
  // identifier. "2" before "10" and "9" before "a" show numbers compare by value and sort below
  // text, "1" before "01" shows that equal values still differ, and "b" after "a.9" shows the
  // first differing identifier decides.
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.12", "1.0.12+build5", O::equal, O::less},
           {"1.0.12+build5", "1.0.12+build6", O::equal, O::less},
           {"1.0.12+2", "1.0.12+10", O::equal, O::less},
           {"1.0.12+1", "1.0.12+01", O::equal, O::less},
           {"1.0.12+9", "1.0.12+a", O::equal, O::less},
           {"1.0.12+a", "1.0.12+a.1", O::equal, O::less},
           {"1.0.12+b", "1.0.12+a.9", O::equal, O::greater},
           {"1.0.12+x", "1.0.12+x", O::equal, O::equal},
           {"1.0.11+zzz", "1.0.12", O::less, O::less},
           {"1.0.12-rc.1+zzz", "1.0.12", O::less, O::less},
       }) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_precedence(v(c.a), v(c.b)), c.precedence);
    EXPECT_EQ(compare(v(c.a), v(c.b)), c.total);
    // Swapping the arguments must reverse the result, because 0 <=> x flips less and greater.
    EXPECT_EQ(compare(v(c.b), v(c.a)), 0 <=> compare(v(c.a), v(c.b)));
    // == follows the total order, so two versions differing only in build metadata are unequal.
    EXPECT_EQ(v(c.a) == v(c.b), c.total == 0);
  }
}

TEST(SemverOrder, NumericPreReleaseIdentifiersCompareByValueEvenWhenHuge) {
  // The values exceed 64 bits but must still compare numerically, a 23-digit value below a
  // 24-digit one, rather than as text.
  EXPECT_EQ(compare(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000")),
            std::strong_ordering::less);
  EXPECT_EQ(compare(v("1.0.0-999"), v("1.0.0-a")), std::strong_ordering::less);
}

}  // namespace
}  // namespace launcher::semver
