/*
 * Table-driven checks of the two INI dialects and their value decoders. Expected setting maps are
 * built from (section, key, value) triples, and a failing case must return exactly
 * emulator_config(). The three IniFormat constants cover the plain dialect, Qt keeping case, and
 * Qt on Windows folding it.
 */
#include "emulators/emulator_storage_ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace launcher {
namespace {

struct Setting {
  std::string section, key, value;
};

// Builds the expected map directly; the lists in these tests never repeat a pair.
SettingMap map_of(const std::vector<Setting>& settings) {
  SettingMap map;
  for (const Setting& s : settings) map.emplace(SettingName{s.section, s.key}, s.value);
  return map;
}

const IniFormat kPlain = IniFormat::plain();
const IniFormat kQtMac = IniFormat::qt(HostTarget::mac_arm64);
const IniFormat kQtWindows = IniFormat::qt(HostTarget::windows_x64);

TEST(ParseSettings, ReadsBothDialects) {
  struct Case {
    std::string_view name;
    IniFormat format;
    std::string_view text;
    std::vector<Setting> settings;
    bool ok = true;
  };
  // An inline ";" after a value is not a comment, so "v ; kept" is kept once trailing spaces are
  // trimmed. The two Qt spellings of one Data Storage setting collide and fail. On Windows,
  // [UI]/confirmClose and [ui]/confirmclose fold to one pair and fail, while on macOS they stay
  // apart. In the plain dialect [s] and [S] fold into one section, which holds because their keys
  // differ.
  const std::vector<Case> cases = {
      {"byte-order marks before the first line",
       kPlain,
       "\xEF\xBB\xBF\xEF\xBB\xBF[UI]\nx=1\n",
       {{"ui", "x", "1"}}},
      {"a byte-order mark inside a line is a character",
       kPlain,
       "[UI]\n\xEF\xBB\xBFx=1\n",
       {{"ui", "\xEF\xBB\xBFx", "1"}}},
      {"comments, blank lines and CRLF",
       kPlain,
       "; one\r\n# two\r\n\r\n[A]\r\n  k  =  v ; kept  \r\n",
       {{"a", "k", "v ; kept"}}},
      {"quotes and backslashes stay raw",
       kQtMac,
       "[Data%20Storage]\nnand_directory=\"C:\\\\x\"\n",
       {{"Data Storage", "nand_directory", "\"C:\\\\x\""}}},
      {"unnamed section", kPlain, "top=1\n[s]\nk=2\n", {{"", "top", "1"}, {"s", "k", "2"}}},
      {"value with equals signs", kPlain, "[s]\nk=a=b\n", {{"s", "k", "a=b"}}},
      {"empty value", kPlain, "[s]\nk=\n", {{"s", "k", ""}}},
      {"plain: %20 and case",
       kPlain,
       "[Data%20Storage]\nNAND_Directory=/x\n",
       {{"data storage", "nand_directory", "/x"}}},
      {"plain: % in a key is literal", kPlain, "[s]\na%zz\\b=1\n", {{"s", "a%zz\\b", "1"}}},
      {"qt: encoded section header",
       kQtMac,
       "[Data%20Storage]\nuse_custom_storage\\default=true\n",
       {{"Data Storage", "use_custom_storage\\default", "true"}}},
      {"qt: encoded group key under General",
       kQtMac,
       "[General]\nData%20Storage\\use_custom_storage\\default=true\n",
       {{"Data Storage", "use_custom_storage\\default", "true"}}},
      {"qt: the two spellings of one setting",
       kQtMac,
       "[Data%20Storage]\nuse_custom_storage\\default=true\n[General]\n"
       "Data%20Storage\\use_custom_storage\\default=false\n",
       {},
       false},
      {"qt: General is no section",
       kQtMac,
       "[General]\nx=1\n[general]\ny=2\n",
       {{"", "x", "1"}, {"", "y", "2"}}},
      {"qt: %General is a real section",
       kQtMac,
       "[%General]\nx=1\n[%GENERAL]\ny=2\n",
       {{"General", "x", "1"}, {"GENERAL", "y", "2"}}},
      {"qt: a section name keeps its case",
       kQtMac,
       "[UI]\nconfirmClose=1\n[ui]\nconfirmclose=2\n",
       {{"UI", "confirmClose", "1"}, {"ui", "confirmclose", "2"}}},
      {"qt on windowsX64: case merges",
       kQtWindows,
       "[UI]\nconfirmClose=1\n[ui]\nconfirmclose=2\n",
       {},
       false},
      {"qt on windowsX64: names lower-cased",
       kQtWindows,
       "[Meta]\ncheckUpdateStart=false\n",
       {{"meta", "checkupdatestart", "false"}}},
      {"qt: %hh and %Uhhhh escapes", kQtMac, "[s]\na%2Cb%U00e9=1\n", {{"s", "a,b\xC3\xA9", "1"}}},
      {"qt: a bad % escape", kQtMac, "[s]\nkey%zz=1\n", {}, false},
      {"qt: a % at the end", kQtMac, "[s]\nkey%=1\n", {}, false},
      {"qt: %U naming a surrogate", kQtMac, "[s]\nkey%UD800=1\n", {}, false},
      {"qt: a bad escape in a header", kQtMac, "[a%g0]\nk=1\n", {}, false},
      {"a repeated line", kPlain, "[s]\nk=1\nk=2\n", {}, false},
      {"a repeated header merges", kPlain, "[s]\na=1\n[S]\nb=2\n", {{"s", "a", "1"}, {"s", "b", "2"}}},
      {"a line without =", kPlain, "[s]\nnot a setting\n", {}, false},
      {"an unclosed header", kPlain, "[s\nk=1\n", {}, false},
      {"text after a header", kPlain, "[s] x\nk=1\n", {}, false},
      {"an empty key", kPlain, "[s]\n=1\n", {}, false},
      {"not UTF-8", kPlain, "[s]\nk=\xFF\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = parse_settings(c.text, c.format);
    if (c.ok) {
      ASSERT_TRUE(settings.has_value()) << settings.error();
      EXPECT_EQ(*settings, map_of(c.settings));
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), emulator_config());
    }
  }
}

// Canonical names for each dialect, checked one call at a time.
TEST(IniFormat, NamesCanonicalPairs) {
  EXPECT_EQ(kPlain.section("Data%20Storage").value(), "data storage");
  EXPECT_EQ(kQtMac.section("%general").value(), "general");
  // "%47eneral" is not the literal "%general" spelling, so it decodes through qt_key to a real
  // section, "General".
  EXPECT_EQ(kQtMac.section("%47eneral").value(), "General");
  EXPECT_EQ(kQtWindows.section("%General").value(), "general");
  EXPECT_EQ(kQtMac.key("", "UI\\confirmClose").value(), (SettingName{"UI", "confirmClose"}));
  EXPECT_EQ(kQtMac.key("", "plain").value(), (SettingName{"", "plain"}));
  EXPECT_EQ(kQtMac.key("A", "b\\c\\d").value(), (SettingName{"A", "b\\c\\d"}));
  // A section holding "/" is split again, so the setting moves to section "A" with key "B\\c".
  EXPECT_EQ(kQtMac.key("A/B", "c").value(), (SettingName{"A", "B\\c"}));
  EXPECT_EQ(kQtWindows.key("", "UI\\confirmClose").value(), (SettingName{"ui", "confirmclose"}));
  // The plain dialect keeps the backslash in a key and lower-cases it.
  EXPECT_EQ(kPlain.key("ui", "ConfirmStop\\Default").value(), (SettingName{"ui", "confirmstop\\default"}));
  EXPECT_EQ(kPlain.normalize("Data Storage"), "data storage");
  EXPECT_EQ(kQtMac.normalize("Data Storage"), "Data Storage");
  EXPECT_EQ(qt_key("a\\b%41%U00C9").value(), "a/bA\xC3\x89");
  // Only three hex digits follow "%U", so the escape is refused.
  EXPECT_EQ(qt_key("%U00e").error(), emulator_config());
}

TEST(TextValue, DecodesRawValues) {
  struct Case {
    std::string_view raw;
    bool qt;
    std::string_view text;
    bool ok = true;
  };
  // A lone quote, and an opening quote without a closing one, are refused. The Qt cases refuse an
  // unknown escape such as \x but decode \\, \" and \'. "@..." is refused in Qt even inside
  // quotes, because the check runs after unquoting, while the plain dialect keeps it. An unquoted
  // comma fails only in Qt.
  for (const Case& c : std::initializer_list<Case>{
           {"", false, ""},
           {"  hello world ", false, "hello world"},
           {"\"a b\"", false, "a b"},
           {"\"\"", true, ""},
           {"\"", false, "", false},
           {"\"abc", true, "", false},
           {"abc\"", false, "abc\""},
           {"C:\\x", false, "C:\\x"},
           {"C:\\x", true, "", false},
           {"\"C:\\\\x\"", true, "C:\\x"},
           {"a\\\"b", true, "a\"b"},
           {"a\\'b", true, "a'b"},
           {"abc\\", true, "", false},
           {"@ByteArray(x)", true, "", false},
           {"\"@Variant(x)\"", true, "", false},
           {"@ByteArray(x)", false, "@ByteArray(x)"},
           {"a,b", true, "", false},
           {"\"a,b\"", true, "a,b"},
           {"a,b", false, "a,b"},
       }) {
    SCOPED_TRACE(std::string(c.raw) + (c.qt ? " (qt)" : ""));
    const auto text = text_value(c.raw, c.qt);
    if (c.ok) {
      ASSERT_TRUE(text.has_value()) << text.error();
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), emulator_config());
    }
  }
}

TEST(Boolean, DecodesRawValues) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<bool> value;  // none: EMULATOR_CONFIG
  };
  // "\"\"1\"" is true because quotes are stripped from both ends any number of times. "tru e"
  // fails because a space inside the value is not removed.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, false},
           {"", false},
           {"0", false},
           {"false", false},
           {" FALSE ", false},
           {"\"\"", false},
           {"1", true},
           {"true", true},
           {"True", true},
           {"\"true\"", true},
           {"\"\"1\"", true},
           {"yes", std::nullopt},
           {"2", std::nullopt},
           {"tru e", std::nullopt},
       }) {
    SCOPED_TRACE(c.raw.value_or("(absent)"));
    const auto value = boolean(c.raw);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, *c.value);
    } else {
      EXPECT_EQ(value.error(), emulator_config());
    }
  }
}

TEST(Value, IsAnExactLookup) {
  // "UI" misses the stored "ui", since value does no case folding.
  const SettingMap settings = map_of({{"ui", "x", "1"}});
  EXPECT_EQ(value(settings, "ui", "x"), "1");
  EXPECT_EQ(value(settings, "UI", "x"), std::nullopt);
  EXPECT_EQ(value(settings, "ui", "y"), std::nullopt);
}

}  // namespace
}  // namespace launcher
