/*
 * Checks the line grammar end to end through parse, comparing each result as one rendered string
 * or as an expected error line. It also checks that trim strips Unicode white space but keeps a
 * byte-order mark.
 */
#include "support/ini.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::ini {
namespace {

// Sections as "[name]" (or "[]" for the unnamed one) followed by "key=value"
// items, so one string shows the whole result.
std::string render(const std::vector<Section>& sections) {
  std::string out;
  for (const Section& section : sections) {
    // "[]" marks the unnamed section, and the ";" after each section keeps a header with no
    // properties visible, as in "[a];[a];".
    out += section.name ? "[" + std::string(*section.name) + "]" : std::string("[]");
    for (const Property& property : section.properties)
      out += " " + std::string(property.key) + "=" + std::string(property.value);
    out += ";";
  }
  return out;
}

TEST(IniParse, ReadsTheLineGrammar) {
  struct Case {
    std::string_view text;
    std::string_view sections;  // rendered; empty with a line: a syntax error
    std::size_t error_line = 0;
  };
  // An empty sections string with error_line 0 means success with no sections, so "" and blank or
  // comment-only texts expect "". A nonzero error_line means parse must fail on that line.
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {"\n\n  \n", ""},
           {"; only\n# comments\n", ""},
           {"[a]\n", "[a];"},
           {"[a]\n[a]\n", "[a];[a];"},
           {"k=v\n", "[] k=v;"},
           {"k=v\n[s]\nj=w", "[] k=v;[s] j=w;"},
           {"  [ s t ]  \r\n  k  =  v w  \r\n", "[s t] k=v w;"},
           {"[s]\nk==v\n", "[s] k==v;"},
           {"[s]\nk=\"q\\\"\" ; x\n", "[s] k=\"q\\\"\" ; x;"},
           {"[s]\n\tk=v\n\t  continued\n", "", 3},
           {"[s]\nno equals\n", "", 2},
           {"[s\nk=v\n", "", 1},
           {"[s]x\n", "", 1},
           {"[s]\n=v\n", "", 2},
           {"[s]\n  = v\n", "", 2},
           {"[s]\nk: v\n", "", 2},
           // U+FEFF is no white space: before "[" or "#" it starts a key.
           {"[s]\n\xEF\xBB\xBF[t]=v\n", "[s] \xEF\xBB\xBF[t]=v;"},
           {"\xEF\xBB\xBF#k=v\n", "[] \xEF\xBB\xBF#k=v;"},
           {"[s]\n\xEF\xBB\xBF[t]\n", "", 2},
       }) {
    SCOPED_TRACE(c.text);
    const auto sections = parse(c.text);
    if (c.error_line == 0) {
      // On an unexpected failure the message shows the line the parser stopped at.
      ASSERT_TRUE(sections.has_value()) << "line " << sections.error().line;
      EXPECT_EQ(render(*sections), c.sections);
    } else {
      ASSERT_FALSE(sections.has_value());
      EXPECT_EQ(sections.error().line, c.error_line);
    }
  }
}

TEST(IniTrim, UsesUnicodeWhiteSpaceOnly) {
  // Tabs, carriage returns, line feeds, vertical tabs, form feeds and the trailing two-byte white
  // space all go, leaving only "x".
  EXPECT_EQ(trim(" \t\r\n\v\f x \xC2\xA0"), "x");
  EXPECT_EQ(trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

}  // namespace
}  // namespace launcher::ini
