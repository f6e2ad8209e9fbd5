/*
 * Checks the INI editor three ways: against exact expected text, against the reader's own reading
 * of the result, and against the texts the reader refuses. Each rewrite case also parses its input
 * and its output, so the case fails if the editor changes any setting besides the requested ones.
 * The byte-order-mark cases show that the reader drops only the marks that open the file before it
 * reads the first line.
 */
#include "emulators/emulator_storage_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace launcher {
namespace {

// Two settings of one section, so a case can replace one in place and append the other, and
// settings_hold can fail on either one.
const std::vector<LaunchSetting> kUi = {{"UI", "confirmClose", "false"},
                                        {"UI", "confirmClose\\default", "false"}};

// Each case gives the text before and the exact text after. The format decides which spellings of
// a name match, so the same input can change under Windows rules and stay as it was under macOS
// rules.
TEST(RewriteSettings, EditsOnlyTheLinesOfTheSettings) {
  struct Case {
    std::string_view name;
    IniFormat format;
    std::vector<LaunchSetting> settings;
    std::string_view before;
    std::string_view after;
  };
  // The Qt format on macOS compares names with their letter case: in the case "qt names keep their
  // case on macOS", [ui] and confirmclose match nothing, so the setting is appended under [UI].
  const IniFormat qt = IniFormat::qt(HostTarget::mac_arm64);
  // The plain format matches [data storage] to "Data Storage" and NAND_Directory to nand_directory
  // in the cases below, and reads a header with a bare space.
  const IniFormat plain = IniFormat::plain();
  const std::vector<LaunchSetting> one = {{"UI", "confirmClose", "false"}};
  // Two keys of a section whose name has a space; a header appended for them writes the space as
  // %20.
  const std::vector<LaunchSetting> storage = {{"Data Storage", "nand_directory", "/d/nand/"},
                                              {"Data Storage", "sdmc_directory", "/d/sdmc/"}};
  // The appending cases trace append_missing: a text that ends without a line feed gets one first,
  // and appended settings open with their own header even when that section already exists.
  // Appended lines end in a bare line feed, even in a CRLF file. A replaced line keeps everything
  // before its first "=" and its own line ending, so "  UI\confirmClose  = true" becomes "
  // UI\confirmClose  =false".
  const std::vector<Case> cases = {
      {"empty text", qt, kUi, "", "[UI]\nconfirmClose=false\nconfirmClose\\default=false\n"},
      {"CRLF kept on a replaced line", qt, one, "[UI]\r\nconfirmClose=true\r\nx=1\r\n",
       "[UI]\r\nconfirmClose=false\r\nx=1\r\n"},
      {"a last line without a line feed keeps none", qt, one, "[UI]\nconfirmClose=true",
       "[UI]\nconfirmClose=false"},
      {"a line feed before appended lines", qt, one, "[UI]\nx=1", "[UI]\nx=1\n[UI]\nconfirmClose=false\n"},
      {"appended lines end in a bare line feed", qt, one, "[UI]\r\nx=1\r\n",
       "[UI]\r\nx=1\r\n[UI]\nconfirmClose=false\n"},
      {"a second [UI] appended, the first untouched", qt, kUi, "[UI]\nother=1\n[Miscellaneous]\na=b\n",
       "[UI]\nother=1\n[Miscellaneous]\na=b\n[UI]\nconfirmClose=false\nconfirmClose\\default=false\n"},
      {"one found, one appended", qt, kUi, "[UI]\nconfirmClose\\default=true\n",
       "[UI]\nconfirmClose\\default=false\n[UI]\nconfirmClose=false\n"},
      {"a group key under General replaced in place with its spacing", qt, one,
       "[General]\n  UI\\confirmClose  = true\n", "[General]\n  UI\\confirmClose  =false\n"},
      {"an encoded group key", qt, storage, "[General]\nData%20Storage\\nand_directory=/old/\n",
       "[General]\nData%20Storage\\nand_directory=/d/nand/\n[Data%20Storage]\nsdmc_directory=/d/sdmc/\n"},
      {"qt names keep their case on macOS", qt, one, "[ui]\nconfirmclose=true\n",
       "[ui]\nconfirmclose=true\n[UI]\nconfirmClose=false\n"},
      {"qt names fold on Windows", IniFormat::qt(HostTarget::windows_x64), one, "[ui]\nCONFIRMCLOSE=true\n",
       "[ui]\nCONFIRMCLOSE=false\n"},
      {"Eden's NAND_Directory keeps its capitals", plain, storage,
       "[Data%20Storage]\nNAND_Directory=/old/\nsdmc_directory=/d/sdmc/\n",
       "[Data%20Storage]\nNAND_Directory=/d/nand/\nsdmc_directory=/d/sdmc/\n"},
      {"comments and blank lines are copied", qt, one,
       "; UI\\confirmClose=true\n[General]\n# UI\\confirmClose=true\n\n",
       "; UI\\confirmClose=true\n[General]\n# UI\\confirmClose=true\n\n[UI]\nconfirmClose=false\n"},
      {"a value with = and spaces is replaced whole", plain, storage,
       "[data storage]\nnand_directory = \"a=b\" ; c\n",
       "[data storage]\nnand_directory =/d/nand/\n[Data%20Storage]\nsdmc_directory=/d/sdmc/\n"},
      {"byte-order marks stay", qt, one, "\xEF\xBB\xBF[UI]\nconfirmClose=true\n",
       "\xEF\xBB\xBF[UI]\nconfirmClose=false\n"},
      {"an indented header", qt, one, "  [UI]  \n\tconfirmClose=true\n", "  [UI]  \n\tconfirmClose=false\n"},
      {"the same setting in another section is left", qt, one, "[Other]\nconfirmClose=true\n",
       "[Other]\nconfirmClose=true\n[UI]\nconfirmClose=false\n"},
      {"several byte-order marks at the start stay", qt, one,
       "\xEF\xBB\xBF\xEF\xBB\xBF[UI]\nconfirmClose=true", "\xEF\xBB\xBF\xEF\xBB\xBF[UI]\nconfirmClose=false"},
      // Only the marks that open the file are dropped by the reader; one at
      // the start of a later line makes the line a key, not a header.
      {"a marked header-like line after a group key is a key", IniFormat::qt(HostTarget::windows_x64), kUi,
       "UI\\confirmClose=\n\xEF\xBB\xBF[UI]=\nconfirmClose=",
       "UI\\confirmClose=false\n\xEF\xBB\xBF[UI]=\nconfirmClose=\n[UI]\nconfirmClose\\default=false\n"},
      {"a marked header-like line in a section is a key", qt, one,
       "[X]\n\xEF\xBB\xBF[UI]=1\nconfirmClose=true\n",
       "[X]\n\xEF\xBB\xBF[UI]=1\nconfirmClose=true\n[UI]\nconfirmClose=false\n"},
      {"a mark after white space at the start is a key", plain, one,
       "\xEF\xBB\xBF \xEF\xBB\xBF[UI]=1\nconfirmClose=true\n",
       "\xEF\xBB\xBF \xEF\xBB\xBF[UI]=1\nconfirmClose=true\n[UI]\nconfirmClose=false\n"},
      {"a marked comment-like line is a key", plain, one, "[UI]\n\xEF\xBB\xBF#confirmClose=true\n",
       "[UI]\n\xEF\xBB\xBF#confirmClose=true\n[UI]\nconfirmClose=false\n"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the case's name.
    SCOPED_TRACE(c.name);
    const auto after = rewrite_settings(c.before, c.format, c.settings);
    // ASSERT returns from the whole test, so an error in one case stops the cases after it.
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(*after, c.after);
    // What the editor writes reads back as what the file held, with only the
    // settings set.
    const auto names = canonical_names(c.format, c.settings).value();
    // with_settings of the parsed input is what the output must read as. This also catches a line
    // the editor matched that the reader would place under another name.
    EXPECT_EQ(parse_settings(*after, c.format).value(),
              with_settings(parse_settings(c.before, c.format).value(), names, c.settings));
  }
}

// Each text is one the reader refuses: a bad percent escape in a key or in a section, a line
// without "=", a header followed by "=", a mark after white space that leaves a line neither
// header nor setting, and a byte that is not UTF-8.
TEST(RewriteSettings, RefusesWhatTheReaderRefuses) {
  const std::vector<LaunchSetting> one = {{"UI", "confirmClose", "false"}};
  for (std::string_view text : {"[UI]\nbad%zz=1\n", "[a%g]\n", "[UI]\nno equals\n", "[UI]=\n",
                                "\xEF\xBB\xBF \xEF\xBB\xBF[UI]\n", "[UI]\nk=\xFF\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rewrite_settings(text, IniFormat::qt(HostTarget::mac_arm64), one).error(), emulator_config());
  }
}

// "False" differs from "false", and a missing confirmClose\default means the settings do not hold;
// either way the launcher would rewrite the file.
TEST(SettingsHold, ComparesValuesByteForByte) {
  const IniFormat qt = IniFormat::qt(HostTarget::mac_arm64);
  const auto names = canonical_names(qt, kUi).value();
  EXPECT_TRUE(settings_hold(
      parse_settings("[UI]\nconfirmClose=false\nconfirmClose\\default=false\n", qt).value(), names, kUi));
  EXPECT_FALSE(settings_hold(
      parse_settings("[UI]\nconfirmClose=False\nconfirmClose\\default=false\n", qt).value(), names, kUi));
  EXPECT_FALSE(settings_hold(parse_settings("[UI]\nconfirmClose=false\n", qt).value(), names, kUi));
}

}  // namespace
}  // namespace launcher
