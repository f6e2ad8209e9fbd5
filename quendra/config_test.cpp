/*
 * Tests read_config on JSON text, parsed so that a literally repeated key keeps its last value.
 * Duplicate errors therefore come only from one field written in both spellings. The cases check
 * the reader's exact refusal messages, defaults for absent fields, both spellings, the array
 * forms, the string and single-key-map forms of the install mode, and the scheme check on its own.
 */
#include "quendra/config.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace quendra {
namespace {

// Text that does not parse records a failure and returns a JsonError, so the case fails on its
// message instead of crashing.
JsonResult<Config> read(std::string_view text) {
  auto value = json::parse_keeping_last_repeat(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return tl::make_unexpected(JsonError{"not JSON"});
  return read_config(*value);
}

launcher::url::Url address(std::string_view text) {
  return launcher::url::parse(text).value();
}

// The InsecureScheme display text, which read_config passes on as its own message.
constexpr std::string_view kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

TEST(UpdaterConfig, RefusalsCarryTheReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An explicit false for dangerousInsecureTransportProtocol still enforces https. A duplicate is
  // reported under its camelCase name whichever spelling came first. Null is not read as an absent
  // boolean or string, and mode names are case-sensitive.
  for (const auto& [text, message] : std::initializer_list<Case>{
           {R"({"endpoints":["http://updates.example/latest.json"],"pubkey":"k"})", kInsecure},
           {R"({"endpoints":["https://a.example/x","http://b.example/x"],"pubkey":"k"})", kInsecure},
           {R"({"endpoints":["http://b.example/x"],"pubkey":"k","dangerousInsecureTransportProtocol":false})",
            kInsecure},
           {R"({"pubkey":"k","allowDowngrades":false,"allow-downgrades":false})",
            "duplicate field `allowDowngrades`"},
           {R"({"pubkey":"k","require-signed-version":true,"requireSignedVersion":true})",
            "duplicate field `requireSignedVersion`"},
           {R"({"pubkey":"k","requireSignedVersion":null})", "invalid type: null, expected a boolean"},
           {R"({"pubkey":"k","dangerousAcceptInvalidCerts":"yes"})",
            "invalid type: string \"yes\", expected a boolean"},
           {R"({"endpoints":[]})", "missing field `pubkey`"},
           {R"({"pubkey":null})", "invalid type: null, expected a string"},
           {R"({"pubkey":"k","endpoints":"https://a.example/x"})",
            "invalid type: string \"https://a.example/x\", expected a sequence"},
           {R"({"pubkey":"k","endpoints":["not an address"]})",
            "invalid value: string \"not an address\", expected an absolute http or https URL"},
           {R"({"pubkey":"k","endpoints":[7]})", "invalid type: integer `7`, expected a string"},
           {R"([false,false,false,[],"k",true,false])",
            "invalid length 7, expected struct Config with 8 elements"},
           {R"([false,false,false,[],"k",true,false,null,1])",
            "invalid length 9, expected struct Config with 8 elements"},
           {"5", "invalid type: integer `5`, expected struct Config"},
           {"null", "invalid type: null, expected struct Config"},
           {R"("config")", "invalid type: string \"config\", expected struct Config"},
           {R"({"pubkey":"k","windows":{"installMode":"Quiet"}})",
            "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
           {R"({"pubkey":"k","windows":{"installMode":{}}})",
            "invalid value: map, expected map with a single key"},
           {R"({"pubkey":"k","windows":{"install-mode":{"quiet":null,"passive":null}}})",
            "invalid value: map, expected map with a single key"},
           {R"({"pubkey":"k","windows":{"installMode":{"loud":null}}})",
            "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
           {R"({"pubkey":"k","windows":{"installMode":3}})",
            "invalid type: integer `3`, expected string or map"},
           {R"({"pubkey":"k","windows":{"installMode":"quiet","install-mode":"quiet"}})",
            "duplicate field `installMode`"},
           {R"({"pubkey":"k","windows":{"installerArgs":[1]}})",
            "invalid type: integer `1`, expected a string"},
           {R"({"pubkey":"k","windows":[[],"quiet",null]})",
            "invalid length 3, expected struct WindowsConfig with 2 elements"},
           {R"({"pubkey":"k","windows":true})",
            "invalid type: boolean `true`, expected struct WindowsConfig"},
       }) {
    SCOPED_TRACE(text);
    auto config = read(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, message);
  }
}

TEST(UpdaterConfig, ReadsEitherSpellingAndDefaultsWhatIsAbsent) {
  // Only pubkey given: every other field keeps its default.
  auto minimal = read(R"({"pubkey":"k"})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(*minimal, (Config{.pubkey = "k"}));

  // The http endpoint passes because the insecure-transport flag is set. Placeholders such as
  // {{target}} stay inside the addresses, the misspelt allowDowngrade key is ignored, and unknown
  // keys may hold any value.
  auto full = read(R"({
      "dangerous-insecure-transport-protocol": true,
      "dangerousAcceptInvalidCerts": true,
      "dangerous-accept-invalid-hostnames": true,
      "endpoints": ["http://a.example/{{target}}/{{arch}}", "https://b.example/latest.json?v={{current_version}}"],
      "pubkey": "  key  ",
      "require-signed-version": true,
      "allowDowngrades": true,
      "windows": {"installer-args": ["/S", "/D=x"], "installMode": "basicUi"},
      "allowDowngrade": false,
      "unknown": {"anything": [1, 2]}
  })");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_TRUE(full->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(full->dangerous_accept_invalid_certs);
  EXPECT_TRUE(full->dangerous_accept_invalid_hostnames);
  ASSERT_EQ(full->endpoints.size(), 2u);
  EXPECT_EQ(full->endpoints[0].scheme(), "http");
  // pubkey is kept as written, with its spaces untrimmed.
  EXPECT_EQ(full->pubkey, "  key  ");
  EXPECT_TRUE(full->require_signed_version);
  EXPECT_TRUE(full->allow_downgrades);
  EXPECT_EQ(full->windows, (WindowsConfig{.installer_args = {"/S", "/D=x"},
                                          .install_mode = WindowsUpdateInstallMode::basicUi}));
}

TEST(UpdaterConfig, EdgeCasesOfTheReader) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Config expected;
  };
  // An empty pubkey equals Config{} because presence alone satisfies the required field. A
  // literally repeated key keeps only its last value, and a short windows array leaves installMode
  // at passive.
  const std::initializer_list<Case> cases{
      {"an upper-case scheme reads, lower-cased",
       R"({"endpoints":["HTTPS://Updates.Example/latest.json"],"pubkey":"k"})",
       Config{.endpoints = {address("https://updates.example/latest.json")}, .pubkey = "k"}},
      {"an empty endpoint list reads", R"({"endpoints":[],"pubkey":"k"})", Config{.pubkey = "k"}},
      {"an empty pubkey reads", R"({"pubkey":""})", Config{}},
      {"an absent requireSignedVersion is false", R"({"pubkey":"k","allowDowngrades":true})",
       Config{.pubkey = "k", .allow_downgrades = true}},
      {"a misspelt key is ignored", R"({"pubkey":"k","allowDowngrade":true,"requireSignedVersions":true})",
       Config{.pubkey = "k"}},
      {"a key repeated literally keeps its last value", R"({"pubkey":"a","allowDowngrades":true,"pubkey":"b",
          "allowDowngrades":false})",
       Config{.pubkey = "b"}},
      {"windows null is none", R"({"pubkey":"k","windows":null})", Config{.pubkey = "k"}},
      {"an empty windows record takes its defaults", R"({"pubkey":"k","windows":{}})",
       Config{.pubkey = "k", .windows = WindowsConfig{}}},
      {"installMode as a map with one null member",
       R"({"pubkey":"k","windows":{"installMode":{"quiet":null}}})",
       Config{.pubkey = "k", .windows = WindowsConfig{.install_mode = WindowsUpdateInstallMode::quiet}}},
      {"windows as an array with a missing trailing value", R"({"pubkey":"k","windows":[["/S"]]})",
       Config{.pubkey = "k", .windows = WindowsConfig{.installer_args = {"/S"}}}},
      {"the array form of all eight values",
       R"([true,false,false,["http://a.example/x"],"k",true,false,[[],"quiet"]])",
       Config{.dangerous_insecure_transport_protocol = true,
              .endpoints = {address("http://a.example/x")},
              .pubkey = "k",
              .require_signed_version = true,
              .windows = WindowsConfig{.install_mode = WindowsUpdateInstallMode::quiet}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read(c.text);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(*config, c.expected);
  }
}

TEST(UpdaterConfig, InstallModeByNameOrSingleKeyMap) {
  struct Case {
    std::string_view text;
    WindowsUpdateInstallMode mode;
  };
  for (const auto& [text, mode] :
       std::initializer_list<Case>{{R"("basicUi")", WindowsUpdateInstallMode::basicUi},
                                   {R"("quiet")", WindowsUpdateInstallMode::quiet},
                                   {R"("passive")", WindowsUpdateInstallMode::passive},
                                   {R"({"passive":null})", WindowsUpdateInstallMode::passive}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_install_mode(json::parse_strict(text).value()).value(), mode);
  }
  // The map form's value must be null; any other value is refused as not a unit variant.
  EXPECT_EQ(read_install_mode(json::parse_strict(R"({"quiet":1})").value()).error().message,
            "invalid type: integer `1`, expected unit variant");
}

// An empty list passes, and a single http endpoint among https ones fails the whole list.
TEST(UpdaterConfig, ValidateEndpointsLooksAtEveryScheme) {
  EXPECT_TRUE(validate_endpoints({}, false).has_value());
  EXPECT_TRUE(validate_endpoints({address("https://a.example/")}, false).has_value());
  EXPECT_TRUE(validate_endpoints({address("http://a.example/")}, true).has_value());
  auto refused = validate_endpoints({address("https://a.example/"), address("http://b.example/")}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InsecureScheme);
}

}  // namespace
}  // namespace quendra
