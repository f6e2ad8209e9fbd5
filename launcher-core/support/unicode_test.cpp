/*
 * Checks each unicode helper against a table of inputs and expected results, and checks the
 * combined search-key folding. The decoder is also compared step by step with ICU's U8_NEXT over
 * every three-byte sequence with a non-ASCII lead, plus a sample of four-byte ones. The encoder is
 * round-tripped over every scalar value. Each table case runs under SCOPED_TRACE so that a failure
 * names its input.
 */
#include "support/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace launcher::unicode {
namespace {

// The search-key folding these helpers exist for.
std::string fold(std::string_view text) {
  // Order matters. Trimming comes first. NFD then splits precomposed letters such as "é" into a
  // base plus U+0301 that remove_marks can drop, and lower-casing comes last. "İstanbul" becomes
  // "I" + U+0307, loses the dot, then lower-cases to "istanbul".
  return to_lower(remove_marks(nfd(trim_white_space(text))));
}

// As numbers: GoogleTest cannot print char32_t.
std::vector<uint32_t> decode_all(std::string_view text) {
  std::vector<uint32_t> out;
  size_t offset = 0;
  while (auto code_point = decode_next(text, offset)) out.push_back(*code_point);
  return out;
}

TEST(UnicodeFold, BuildsSearchKeys) {
  struct Case {
    std::string_view text;
    std::string_view folded;
  };
  // Compatibility forms (U+FB01, fullwidth letters) survive because nfd is canonical only. U+2126
  // decomposes canonically to capital omega and lower-cases to ω. A text of only marks folds to
  // empty.
  for (auto [text, folded] : std::initializer_list<Case>{
           {"Pokémon Stadium", "pokemon stadium"},
           {"Poke\u0301mon Stadium", "pokemon stadium"},
           {"  AÇÃO  ", "acao"},
           {"\u00A0\u3000Zelda\u2028", "zelda"},
           {"Straße", "straße"},
           {"Æon", "æon"},
           {"\uFB01", "\uFB01"},
           {"\u0301\u0308\u20DD", ""},
           {"\u2126", "ω"},
           {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
           {"İstanbul", "istanbul"},
           {"Ｆｕｌｌ", "ｆｕｌｌ"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fold(text), folded);
  }
}

TEST(UnicodeNfd, DecomposesCanonicallyOnly) {
  struct Case {
    std::string_view text;
    std::string_view decomposed;
  };
  // "x" + U+0301 + U+0323 shows canonical reordering: U+0323 (combining class 220) moves before
  // U+0301 (230). The Hangul syllable splits into three jamo, which the scalar_count check below
  // counts.
  for (auto [text, decomposed] : std::initializer_list<Case>{
           {"é", "e\u0301"},
           {"\u2126", "\u03A9"},
           {"한", "\u1112\u1161\u11AB"},
           {"\uFB01", "\uFB01"},
           {"Ｆ", "Ｆ"},
           {"x\u0301\u0323", "x\u0323\u0301"},
           {"ascii only", "ascii only"},
           {"", ""},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nfd(text), decomposed);
  }
  EXPECT_EQ(scalar_count(nfd("한")), 3u);
}

TEST(UnicodeIsNfc, GivesTheFullAnswer) {
  struct Case {
    std::string_view text;
    bool nfc;
  };
  // Decomposed forms and U+2126 are not NFC. "a" + two U+0301 needs the full test because a quick
  // check answers "maybe". "\xC3" is refused by the UTF-8 check before ICU sees it.
  for (auto [text, nfc] : std::initializer_list<Case>{
           {"é", true},
           {"e\u0301", false},
           {"\u1112\u1161\u11AB", false},
           {"한", true},
           {"\u2126", false},
           {"\uFB01", true},
           {"a\u0301\u0301", false},  // a quick check says "maybe" here
           {"x\u0323\u0301", true},
           {"", true},
           {"\xC3", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_nfc(text), nfc);
  }
}

TEST(UnicodeRemoveMarks, DropsOnlyMarkCategories) {
  struct Case {
    std::string_view text;
    std::string_view kept;
  };
  for (auto [text, kept] : std::initializer_list<Case>{
           {"e\u0301", "e"},            // Mn
           {"\u0915\u093E", "\u0915"},  // Mc (Devanagari vowel sign AA)
           {"1\u20DD", "1"},            // Me
           {"é", "é"},                  // precomposed: not a mark
           {"a\u200Db", "a\u200Db"},    // Cf stays
           {"\u02C6", "\u02C6"},        // Lm modifier letter stays
           {"\u0301\u0302", ""},
           {"bad\xFFtext", "bad\uFFFDtext"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(remove_marks(text), kept);
  }
}

TEST(UnicodeCase, UsesFullRootMappings) {
  struct Case {
    std::string_view text;
    std::string_view lower;
    std::string_view upper;
  };
  // ß upper-cases to "SS". Final sigma appears before a space, a period or the end. The titlecase
  // ǅ maps to both of its other forms. "İ" lower-cases to "i" + U+0307 because the root locale
  // applies no Turkish tailoring.
  for (auto [text, lower, upper] : std::initializer_list<Case>{
           {"Straße", "straße", "STRASSE"},
           {"ß", "ß", "SS"},
           {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", "ΟΔΥΣΣΕΥΣ"},
           {"ΣΑΣ ΣΑΣ.", "σας σας.", "ΣΑΣ ΣΑΣ."},
           {"Σ", "σ", "Σ"},
           {"I", "i", "I"},
           {"i", "i", "I"},
           {"İ", "i\u0307", "İ"},
           {"\uFB01", "\uFB01", "FI"},
           {"Æon", "æon", "ÆON"},
           {"ǅ", "ǆ", "Ǆ"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_lower(text), lower);
    EXPECT_EQ(to_upper(text), upper);
  }
}

TEST(UnicodeWhiteSpace, FollowsTheProperty) {
  struct Case {
    char32_t code_point;
    bool white;
  };
  // No-break and ideographic spaces count as white space; U+200B, U+FEFF and U+180E do not.
  // 0x110000 lies outside the code space and gives false.
  for (auto [code_point, white] : std::initializer_list<Case>{
           {U' ', true},
           {U'\t', true},
           {U'\n', true},
           {U'\u000B', true},
           {U'\u00A0', true},
           {U'\u0085', true},
           {U'\u1680', true},
           {U'\u2007', true},
           {U'\u2028', true},
           {U'\u2029', true},
           {U'\u202F', true},
           {U'\u3000', true},
           {U'\u200B', false},
           {U'\uFEFF', false},
           {U'a', false},
           {U'\u180E', false},
           {U'\u0000', false},
           {0x110000, false},
       }) {
    SCOPED_TRACE(static_cast<uint32_t>(code_point));
    EXPECT_EQ(is_white_space(code_point), white);
  }
}

TEST(UnicodeTrim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // The ill-formed "\xFF" is kept as its raw byte, not as U+FFFD, because the result is a view of
  // the input; only white space at the ends goes.
  for (auto [text, trimmed] : std::initializer_list<Case>{
           {"  AÇÃO  ", "AÇÃO"},
           {"\u3000\u00A0a b\u2028\u0085", "a b"},
           {"\u200Bx\u200B", "\u200Bx\u200B"},
           {"a\u3000b", "a\u3000b"},
           {" \t\n", ""},
           {"", ""},
           {" \xFF ", "\xFF"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim_white_space(text), trimmed);
  }
  const std::string_view text = " x ";
  EXPECT_EQ(trim_white_space(text).data(), text.data() + 1);  // a view into the input, not a copy
}

TEST(UnicodeControl, IsCategoryCc) {
  struct Case {
    char32_t code_point;
    bool control;
  };
  for (auto [code_point, control] : std::initializer_list<Case>{
           {U'\u0000', true},
           {U'\u001F', true},
           {U'\u007F', true},
           {U'\u0085', true},
           {U'\u009F', true},
           {U' ', false},
           {U'\u00A0', false},
           {U'\u200B', false},  // Cf, not Cc
           {U'\u2028', false},  // Zl
       }) {
    SCOPED_TRACE(static_cast<uint32_t>(code_point));
    EXPECT_EQ(is_control(code_point), control);
  }
}

TEST(UnicodeLengths, CountScalarsAndUtf16Units) {
  struct Case {
    std::string_view text;
    size_t scalars;
    size_t utf16;
  };
  // "e" + U+0301 counts two, since these are code points, not user-perceived characters. U+10000
  // is the first code point that needs two UTF-16 units.
  for (auto [text, scalars, utf16] : std::initializer_list<Case>{
           {"😀", 1, 2},
           {"a😀é", 3, 4},
           {"e\u0301", 2, 2},
           {"\uFFFF\U00010000", 2, 3},
           {"", 0, 0},
           {"\xF0\x9F\x98", 1, 1},  // a truncated emoji reads as one U+FFFD
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scalar_count(text), scalars);
    EXPECT_EQ(utf16_length(text), utf16);
  }
}

TEST(UnicodeValidity, IsStrict) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  using namespace std::string_view_literals;
  // Cases sit at the edges of each row of the well-formedness table: the smallest and largest
  // accepted values next to the overlong, surrogate and above-range values that the narrowed
  // second-byte ranges turn away.
  for (auto [text, valid] : std::initializer_list<Case>{
           {"", true},
           {"\0"sv, true},
           {"\x7F", true},
           {"\xC2\x80", true},
           {"\xED\x9F\xBF", true},      // U+D7FF
           {"\xEE\x80\x80", true},      // U+E000
           {"\xEF\xBF\xBF", true},      // U+FFFF
           {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
           {"\xC0\x80", false},         // overlong NUL
           {"\xC1\xBF", false},
           {"\xE0\x9F\xBF", false},
           {"\xF0\x8F\xBF\xBF", false},
           {"\xED\xA0\x80", false},  // surrogates
           {"\xED\xBF\xBF", false},
           {"\xF4\x90\x80\x80", false},  // above U+10FFFF
           {"\xF5\x80\x80\x80", false},
           {"\xFF", false},
           {"\x80", false},
           {"\xC3", false},
           {"\xE2\x82", false},
           {"a\xC3(", false},
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(is_valid_utf8(text), valid);
  }
}

TEST(UnicodeDecode, ReplacesMaximalSubparts) {
  struct Case {
    std::string_view text;
    std::vector<uint32_t> decoded;
  };
  // "\xC0\xAF" and "\xE0\x80\x80" give one U+FFFD per byte: 0xC0 is never a lead, and 0x80 is
  // outside 0xE0's second-byte range, so each subpart is a single byte. The truncated
  // "\xF0\x9F\x98" before 'a' gives one U+FFFD for three bytes.
  for (const auto& [text, decoded] : std::initializer_list<Case>{
           {"a\xC3\xA9", {U'a', U'é'}},
           {"\xC0\xAF", {0xFFFD, 0xFFFD}},
           {"\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
           {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
           {"\xF0\x9F\x98"
            "a",
            {0xFFFD, U'a'}},
           {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
           {"\xE2\x82\xAC", {U'€'}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(decode_all(text), decoded);
  }
  // An offset beyond the end gives nullopt, the same as one at the end.
  size_t past_end = 10;
  EXPECT_FALSE(decode_next("abc", past_end).has_value());
}

// ICU's U8_NEXT follows the same well-formedness table and the same
// maximal-subpart rule, so every short byte sequence must decode the same way.
TEST(UnicodeDecode, AgreesWithIcuOnEveryShortSequence) {
  // Steps both decoders in lock step and requires the same code point and the same offset after
  // each step. U8_NEXT reports an ill-formed subpart as a negative value, which is mapped to
  // U+FFFD to match decode_next.
  auto compare = [](const std::string& bytes) {
    size_t ours = 0;
    int32_t theirs = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    while (ours < bytes.size()) {
      const char32_t decoded = *decode_next(bytes, ours);
      UChar32 expected;
      U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), theirs, length, expected);
      if (expected < 0) expected = 0xFFFD;
      if (decoded != static_cast<char32_t>(expected) || ours != static_cast<size_t>(theirs)) return false;
    }
    return true;
  };
  std::string bytes(3, '\0');
  // 128 × 256 × 144 = 4,718,592 inputs. The lead runs over every non-ASCII byte, the second byte
  // over every byte, and the third from 0x70, so ASCII bytes after a partial sequence are covered
  // too.
  for (int a = 0x80; a <= 0xFF; ++a) {
    for (int b = 0; b <= 0xFF; ++b) {
      for (int c = 0x70; c <= 0xFF; ++c) {
        bytes[0] = static_cast<char>(a), bytes[1] = static_cast<char>(b), bytes[2] = static_cast<char>(c);
        ASSERT_TRUE(compare(bytes)) << a << ' ' << b << ' ' << c;
      }
    }
  }
  // Uses the four-byte leads 0xF0–0xF8 and second bytes around the edges of the continuation
  // range. The later bytes are an ASCII letter, both continuation bounds, and the first byte past
  // them.
  for (int a = 0xF0; a <= 0xF8; ++a) {
    for (int b = 0x70; b <= 0xC0; ++b) {
      for (int c : {0x41, 0x80, 0xBF, 0xC0}) {
        for (int d : {0x41, 0x80, 0xBF, 0xC0}) {
          const std::string four{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                 static_cast<char>(d)};
          ASSERT_TRUE(compare(four)) << a << ' ' << b << ' ' << c << ' ' << d;
        }
      }
    }
  }
}

// Covers 1,112,064 scalar values (0x110000 minus 2048 surrogates). Each must encode to valid UTF-8
// that decodes back to itself while consuming exactly its own length.
TEST(UnicodeEncode, RoundTripsEveryScalarValue) {
  std::string text;
  for (uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    text.clear();
    append_utf8(text, code_point);
    size_t offset = 0;
    ASSERT_TRUE(is_valid_utf8(text)) << code_point;
    // value_or(0xFFFFFFFF) makes a missing result fail the comparison, since no scalar value
    // equals it.
    ASSERT_EQ(static_cast<uint32_t>(decode_next(text, offset).value_or(0xFFFFFFFF)), code_point);
    ASSERT_EQ(offset, text.size());
  }
  // The surrogate bounds and the first value above U+10FFFF must each encode as U+FFFD.
  for (char32_t refused : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    text.clear();
    append_utf8(text, refused);
    EXPECT_EQ(text, "\uFFFD");
  }
}

}  // namespace
}  // namespace launcher::unicode
