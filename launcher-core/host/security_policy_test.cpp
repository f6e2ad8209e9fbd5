/*
 * Tests the security policy: where page_policy puts hash sources in script-src, the
 * parse-and-write round trip of the two built-in policies, the shape of a SHA-256 hash source, the
 * operation and plugin-command grants, and the JSON given to the front end's browser tests. Each
 * case of a table runs under SCOPED_TRACE, so a failure names its case.
 */
#include "host/security_policy.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

namespace launcher {
namespace {

// Two fixed texts in the hash-source shape, so the expected policies can be built by concatenation
// alone.
constexpr std::string_view kHashA = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view kHashB = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";

// With both lists empty the text comes back untouched, its doubled space included. Otherwise the
// hashes follow the existing sources, general before page. A script-src that lacks 'self', or is
// missing entirely, gets 'self' first.
TEST(PagePolicy, AddsHashSourcesToScriptSrc) {
  struct Case {
    std::string_view name;
    std::string_view policy;
    std::vector<std::string_view> general;
    std::vector<std::string_view> page;
    std::string expected;
  };
  const std::string a(kHashA);
  const std::string b(kHashB);
  for (const auto& c : std::initializer_list<Case>{
           {"no hash leaves the text alone",
            "default-src 'self';  script-src 'self'",
            {},
            {},
            "default-src 'self';  script-src 'self'"},
           {"one general hash after 'self'",
            "default-src 'self'; script-src 'self'",
            {kHashA},
            {},
            "default-src 'self'; script-src 'self' " + a},
           {"general then page",
            "script-src 'self'; img-src data:",
            {kHashA},
            {kHashB},
            "script-src 'self' " + a + " " + b + "; img-src data:"},
           {"'self' put first when missing",
            "script-src https:",
            {kHashA},
            {},
            "script-src 'self' https: " + a},
           {"script-src added when absent",
            "default-src 'none'",
            {},
            {kHashA, kHashB},
            "default-src 'none'; script-src 'self' " + a + " " + b},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_policy(c.policy, c.general, c.page), c.expected);
  }
}

// Both built-in policies list the same nine directives in the same order and differ only in
// img-src. Writing the parsed release policy gives back its exact text, so write_policy joins
// directives with "; " and sources with single spaces.
TEST(PagePolicy, ReleaseAndDevelopmentForms) {
  const auto release = parse_policy(kReleasePolicy);
  const auto development = parse_policy(kDevelopmentPolicy);
  ASSERT_EQ(release.size(), 9u);
  ASSERT_EQ(development.size(), 9u);
  const char* names[] = {"default-src", "script-src", "style-src", "img-src", "font-src",
                         "connect-src", "object-src", "frame-src", "base-uri"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(release[i].name, names[i]);
    EXPECT_EQ(development[i].name, names[i]);
    if (release[i].name != "img-src") {
      EXPECT_EQ(release[i].sources, development[i].sources);
    }
  }
  // Index 5 is connect-src, which admits nothing. Index 3 is img-src, where only the development
  // form adds the local servers.
  EXPECT_EQ(release[5].sources, std::vector<std::string>{"'none'"});
  EXPECT_EQ(development[3].sources,
            (std::vector<std::string>{"'self'", "data:", "https:", "http://127.0.0.1:*"}));
  EXPECT_EQ(write_policy(release), kReleasePolicy);
}

TEST(HashSource, IsBase64OfTheSha256) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(sha256_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // The length never depends on the input: 8 characters of "'sha256-", 44 of base64 for the
  // 32-byte digest and the closing quote make 53.
  EXPECT_EQ(sha256_hash_source("").size(), 53u);
}

// Only the seven listed keys pass, and only for window "main" showing local content. Another
// window, other content, an unlisted key, a key differing only in case and the empty key are all
// refused.
TEST(PermitOperation, GrantsTheSevenOperationsToTheMainWindowOnly) {
  struct Case {
    std::string_view key;
    std::string_view window;
    bool local;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"dialog.open", "main", true, true},
           {"event.listen", "main", true, true},
           {"event.unlisten", "main", true, true},
           {"window.is_fullscreen", "main", true, true},
           {"window.set_fullscreen", "main", true, true},
           {"window.set_theme", "main", true, true},
           {"window.start_dragging", "main", true, true},
           {"window.set_theme", "other", true, false},
           {"window.set_theme", "main", false, false},
           {"window.close", "main", true, false},
           {"window.hide", "main", true, false},
           {"window.set_size", "main", true, false},
           {"app.version", "main", true, false},
           {"path.resolve", "main", true, false},
           {"event.emit", "main", true, false},
           {"updater.check", "main", true, false},
           {"updater.install", "main", true, false},
           {"Dialog.open", "main", true, false},
           {"", "main", true, false},
       }) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.window));
    EXPECT_EQ(permit_operation(c.key, c.window, c.local).has_value(), c.allowed);
  }
  EXPECT_EQ(permit_operation("window.set_theme", "main", true), WindowOperation::set_theme);
}

TEST(PluginCommands, NamesAreReadButNoWindowMayCallOne) {
  struct Case {
    std::string_view name;
    std::optional<PluginCommandName> read;
  };
  // A name parses only with the exact lower-case "plugin:" prefix, a "|" and non-empty text on
  // both sides. The application's own command names give nothing.
  for (const auto& c : std::initializer_list<Case>{
           {"plugin:updater|check", PluginCommandName{"updater", "check"}},
           {"plugin:updater|download_and_install", PluginCommandName{"updater", "download_and_install"}},
           {"plugin:dialog|open", PluginCommandName{"dialog", "open"}},
           {"plugin:updater|", std::nullopt},
           {"plugin:|check", std::nullopt},
           {"plugin:updater", std::nullopt},
           {"Plugin:updater|check", std::nullopt},
           {"update_check", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_plugin_command(c.name), c.read);
  }
  // The grant list is empty, so no combination passes: four updater commands, two windows and both
  // origins make 16 refusals.
  for (std::string_view command : {"check", "download", "install", "download_and_install"}) {
    for (std::string_view window : {"main", "other"}) {
      for (bool local : {true, false})
        EXPECT_FALSE(permit_plugin_command({"updater", command}, window, local)) << command << " " << window;
    }
  }
}

// The JSON carries both policy texts as they stand and one capability: window "main" with the
// seven operation grants as its permissions. It must also serialise.
TEST(PolicyJson, CarriesBothPoliciesAndTheGrants) {
  const auto value = policy_json();
  EXPECT_EQ(value["csp"], std::string(kReleasePolicy));
  EXPECT_EQ(value["devCsp"], std::string(kDevelopmentPolicy));
  ASSERT_EQ(value["capabilities"].size(), 1u);
  const auto& capability = value["capabilities"][0];
  EXPECT_EQ(capability["windows"], json::Value::array({"main"}));
  EXPECT_EQ(capability["permissions"].size(), 7u);
  EXPECT_TRUE(json::write(value).has_value());
}

}  // namespace
}  // namespace launcher
