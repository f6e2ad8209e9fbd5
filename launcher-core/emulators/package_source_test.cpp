/*
 * Checks that both JSON forms of a package source read to the same value and that every other
 * shape is refused.
 */
#include "emulators/package_source.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace launcher {
namespace {

TEST(EmulatorPackageSource, ReadsTheObjectAndTheArrayFormAlike) {
  const EmulatorPackageSource expected{"retroarch-mac-1.22.2", "/home/ana/RetroArch.dmg"};
  // Key order in the object form does not matter: all three texts must give the same id and path.
  for (std::string_view text : {R"({"packageId":"retroarch-mac-1.22.2","source":"/home/ana/RetroArch.dmg"})",
                                R"({"source":"/home/ana/RetroArch.dmg","packageId":"retroarch-mac-1.22.2"})",
                                R"(["retroarch-mac-1.22.2","/home/ana/RetroArch.dmg"])"}) {
    SCOPED_TRACE(text);
    auto read = EmulatorPackageSource::from_json(json::parse_strict(text).value());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

TEST(EmulatorPackageSource, RefusesAnythingButExactlyTheTwoTexts) {
  // Extra or missing keys, a null or a number in place of a text, arrays of one or three items and
  // values that are neither object nor array must all fail, and with INVALID_DATA specifically.
  for (std::string_view text : {
           R"({"packageId":"a","source":"b","extra":1})",
           R"({"packageId":"a"})",
           R"({"packageId":"a","source":null})",
           R"({"packageId":1,"source":"b"})",
           R"(["a"])",
           R"(["a","b","c"])",
           R"(["a",2])",
           R"("a")",
           R"(null)",
       }) {
    SCOPED_TRACE(text);
    auto read = EmulatorPackageSource::from_json(json::parse_strict(text).value());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), errors::invalid_data());
  }
}

}  // namespace
}  // namespace launcher
