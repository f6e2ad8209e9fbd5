/*
 * Table-driven tests of the search key normalizer and the %-wrapped pattern builder. Each case
 * feeds one input and compares the exact output, and SCOPED_TRACE names the failing input.
 */
#include "records/search.hpp"

#include <gtest/gtest.h>

namespace launcher::search {
namespace {

TEST(SearchNormalize, DecomposesDropsMarksLowersAndTrims) {
  struct Case {
    std::string_view text, key;
  };
  // Accents go after decomposition, and U+2126 becomes ω the same way. Lone marks leave nothing,
  // edge spaces including U+3000 and NBSP are trimmed, and inner doubled spaces stay. ß, æ, the
  // ligature and fullwidth letters are kept, so there is no compatibility folding.
  for (const auto& [text, key] : std::initializer_list<Case>{
           {"Pokémon Stadium", "pokemon stadium"},
           {"  AÇÃO  ", "acao"},
           {"Straße", "straße"},
           {"Æon", "æon"},
           {"ﬁ", "ﬁ"},
           {"\u0301\u0308", ""},
           {"\u2126", "ω"},
           {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
           {"Mario  Kart", "mario  kart"},
           {"\u3000Zelda\u00a0", "zelda"},
           {"Ｆｕｌｌ", "ｆｕｌｌ"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize(text), key);
  }
}

TEST(SearchEscape, DoublesTheEscapeFirst) {
  struct Case {
    std::string_view text, pattern;
  };
  // The escape sign is doubled before _ and % are escaped. Blank text gives "%%", and the text is
  // lowercased on the way in.
  for (const auto& [text, pattern] : std::initializer_list<Case>{
           {"a_b", "%a!_b%"},
           {"!", "%!!%"},
           {"", "%%"},
           {"   ", "%%"},
           {"100% Mario_Kart!", "%100!% mario!_kart!!%"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape(text), pattern);
  }
}

}  // namespace
}  // namespace launcher::search
