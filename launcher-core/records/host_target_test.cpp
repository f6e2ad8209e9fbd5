/*
 * Checks that each host target's text, its JSON form and its catalog platform name agree in both
 * directions, and that spellings close to a valid name are refused with INVALID_DATA instead of
 * being matched loosely.
 */
#include "records/host_target.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace launcher {
namespace {

TEST(HostTarget, TextsAndCatalogPlatforms) {
  struct Case {
    HostTarget target;
    std::string_view text;
    std::optional<std::string_view> platform;
  };
  // The `unsupported` row expects no platform, matching the fall-through to nullopt in
  // catalog_platform.
  for (auto c : std::initializer_list<Case>{{HostTarget::mac_arm64, "macArm64", "macos-aarch64"},
                                            {HostTarget::mac_x64, "macX64", "macos-x86_64"},
                                            {HostTarget::windows_x64, "windowsX64", "windows-x86_64"},
                                            {HostTarget::unsupported, "unsupported", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(enum_text(c.target), c.text);
    EXPECT_EQ(enum_to_json(c.target), json::Value(std::string(c.text)));
    auto parsed = enum_from_json<HostTarget>(json::Value(std::string(c.text)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.target);
    EXPECT_EQ(catalog_platform(c.target), c.platform);
  }
}

// Parsing is exact: a different case, snake case, the catalog's own name, empty text, a number and
// null all fail.
TEST(HostTarget, RefusesOtherSpellings) {
  for (const json::Value& value :
       {json::Value("MacArm64"), json::Value("mac_arm64"), json::Value("macos-aarch64"), json::Value(""),
        json::Value(0), json::Value(nullptr)}) {
    SCOPED_TRACE(value.dump());
    auto parsed = enum_from_json<HostTarget>(value);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, "INVALID_DATA");
  }
}

}  // namespace
}  // namespace launcher
