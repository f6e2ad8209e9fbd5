/*
 * Tests plugin registration, the comparator that updater_builder picks, header checks on
 * UpdaterBuilder, the order of the checks in build, and extract_path_from_executable. Most tests
 * register a fresh Builder's plugin on a FakeFramework whose "updater" settings come from JSON
 * text. They then inspect the managed UpdaterState or the UpdaterBuilder made from it.
 */
#include "quendra/plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "quendra/target.hpp"
#include "testing/fake_framework.hpp"
#include "testing/temp_dir.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::testing::FakeFramework;
using launcher::testing::TempDir;

std::shared_ptr<FakeFramework> app_with(std::string_view settings) {
  auto app = std::make_shared<FakeFramework>();
  // A repeated key keeps its last value, and value() throws on a failed parse, so a malformed
  // fixture ends the test.
  app->settings.emplace("updater", json::parse_keeping_last_repeat(settings).value());
  return app;
}

semver::Version v(std::string_view text) {
  return semver::parse(text).value();
}

RemoteRelease release(std::string_view version) {
  // Only the version varies; the address and "s" fill the platform entry so the comparator
  // receives a complete release.
  return RemoteRelease{
      v(version), std::nullopt, std::nullopt,
      Dynamic{ReleaseManifestPlatform{launcher::url::parse("https://a.example/p").value(), "s"}}};
}

void touch(const stdfs::path& path) {
  // Writing nothing still creates the file, which is all the marker checks below need.
  std::ofstream(path) << "";
}

TEST(UpdaterPlugin, RegistrationKeepsTheConfigWithTheBuildersChoices) {
  auto app = app_with(R"({"endpoints":["https://a.example/latest.json"],"pubkey":"configured",
                          "windows":{"installerArgs":["/S"]}})");
  Builder plugin_builder;
  ASSERT_TRUE(plugin_builder.header("X-Channel", "stable").has_value());
  plugin_builder.pubkey("override").installer_arg("/D=x").target("linux-custom");
  const Plugin plugin = plugin_builder.build();
  EXPECT_EQ(plugin.name(), "updater");
  ASSERT_TRUE(plugin.setup(*app).has_value());

  const auto state = managed<UpdaterState>(*app);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->config.pubkey, "override");
  ASSERT_TRUE(state->config.windows.has_value());
  // The builder's argument follows the one from the settings.
  EXPECT_EQ(state->config.windows->installer_args, (std::vector<std::string>{"/S", "/D=x"}));
  EXPECT_EQ(state->target, "linux-custom");

  auto builder = updater_builder(app);
  ASSERT_TRUE(builder.has_value());
  EXPECT_EQ(builder->context().config.pubkey, "override");
  EXPECT_EQ(builder->target(), "linux-custom");
  ASSERT_EQ(builder->headers().fields().size(), 1u);
  // The header comes back under a lowercase name.
  EXPECT_EQ(builder->headers().fields()[0].name, "x-channel");
  // The settings set no sizes, so these are the context's defaults: 1 MiB for a manifest and 256
  // MiB for a package.
  EXPECT_EQ(builder->context().max_manifest_size, 1'048'576u);
  EXPECT_EQ(builder->context().max_package_size, 268'435'456u);

  EXPECT_FALSE(plugin.setup(*app).has_value());  // once per application
}

TEST(UpdaterPlugin, InstallerArgumentsNeedAWindowsRecord) {
  auto app = app_with(R"({"pubkey":"k"})");
  Builder plugin_builder;
  plugin_builder.installer_args({"/S"});
  ASSERT_TRUE(plugin_builder.build().setup(*app).has_value());
  // The builder's installer arguments do not create a windows record when the settings have none.
  EXPECT_FALSE(managed<UpdaterState>(*app)->config.windows.has_value());
}

TEST(UpdaterPlugin, AConfigThatDoesNotReadRegistersNothing) {
  struct Case {
    std::optional<std::string_view> settings;
    std::string_view message;
  };
  // The cases cover a missing required field, an insecure endpoint scheme, and no settings entry
  // at all, which reads as null.
  for (const auto& [settings, message] : std::initializer_list<Case>{
           {R"({"endpoints":[]})", "missing field `pubkey`"},
           {R"({"pubkey":"k","endpoints":["http://a.example/x"]})",
            "The configured updater endpoint must use a secure protocol like `https`."},
           {std::nullopt, "invalid type: null, expected struct Config"},
       }) {
    SCOPED_TRACE(message);
    auto app = settings ? app_with(*settings) : std::make_shared<FakeFramework>();
    auto registered = Builder().build().setup(*app);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().message,
              "Error deserializing 'plugins.updater' within the application configuration: " +
                  std::string(message));
    // A failed read leaves nothing managed, so updater_builder afterwards reports a Framework
    // error.
    EXPECT_EQ(managed<UpdaterState>(*app), nullptr);
    auto builder = updater_builder(app);
    ASSERT_FALSE(builder.has_value());
    EXPECT_EQ(builder.error().kind(), ErrorKind::Framework);
  }
}

TEST(UpdaterBuilderComparator, AllowDowngradesTakesAnyOtherVersion) {
  struct Case {
    bool allow_downgrades;
    std::string_view release;
    bool update;
  };
  // Only 1.0.12, the fake application's version, is expected to be refused. Build metadata, a
  // prerelease, or any lower or higher version counts as different.
  for (const auto& [allow, version, update] : std::initializer_list<Case>{
           {true, "1.0.11", true},
           {true, "1.0.12+build5", true},
           {true, "1.0.12", false},
           {true, "1.0.13-rc.1", true},
           {true, "2.0.0", true},
       }) {
    SCOPED_TRACE(std::string(version));
    auto app = app_with(allow ? R"({"pubkey":"k","allowDowngrades":true})" : R"({"pubkey":"k"})");
    ASSERT_TRUE(Builder().build().setup(*app).has_value());
    auto builder = updater_builder(app);
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(static_cast<bool>(builder->version_comparator()));
    // The comparator receives the application's current version and the release; true means the
    // release is taken as an update.
    EXPECT_EQ(builder->version_comparator()(app->version, release(version)), update);
  }
}

TEST(UpdaterBuilderComparator, WithoutAllowDowngradesThereIsNoneAndADefaultOneWins) {
  auto app = app_with(R"({"pubkey":"k"})");
  ASSERT_TRUE(Builder().build().setup(*app).has_value());
  // With neither allowDowngrades nor a builder default, no comparator is set at all.
  EXPECT_FALSE(static_cast<bool>(updater_builder(app)->version_comparator()));

  auto with_default = app_with(R"({"pubkey":"k","allowDowngrades":true})");
  Builder plugin_builder;
  plugin_builder.default_version_comparator(
      [](const semver::Version&, const RemoteRelease&) { return false; });
  ASSERT_TRUE(plugin_builder.build().setup(*with_default).has_value());
  auto builder = updater_builder(with_default);
  // The builder's default, which refuses everything, is used even though allowDowngrades is set.
  EXPECT_FALSE(builder->version_comparator()(with_default->version, release("9.0.0")));

  // A later comparator replaces the one the builder started with.
  builder->version_comparator([](const semver::Version&, const RemoteRelease&) { return true; });
  EXPECT_TRUE(builder->version_comparator()(with_default->version, release("0.0.1")));
}

TEST(UpdaterBuilderSetters, HeadersAreCheckedAndReplacedByName) {
  auto app = app_with(R"({"pubkey":"k"})");
  UpdaterBuilder builder(app, Config{.pubkey = "k"});
  struct Case {
    std::string_view name, value;
    bool ok;
  };
  // Names with a space, an empty name or a colon are refused. In values, a tab, spaces and
  // non-ASCII bytes pass, while CR LF, NUL and DEL are refused.
  for (const auto& [name, value, ok] : std::initializer_list<Case>{
           {"Accept", "application/json", true},
           {"X-Token", "a b\tc \xC3\xA9", true},
           {"X Token", "v", false},
           {"", "v", false},
           {"X-Token:", "v", false},
           {"X-Token", "a\r\nInjected: 1", false},
           {"X-Token", std::string_view("a\0b", 3), false},
           {"X-Token", "a\x7F", false},
       }) {
    SCOPED_TRACE(name);
    auto set = builder.header(name, value);
    EXPECT_EQ(set.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(set.error().kind(), ErrorKind::RequestBuild);
    }
  }
  ASSERT_TRUE(builder.header("accept", "text/plain").has_value());
  const auto& fields = builder.headers().fields();
  // "accept" replaced the earlier "Accept" in place: there are still two fields, and the first now
  // holds text/plain.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "accept");
  EXPECT_EQ(fields[0].value, "text/plain");
  EXPECT_EQ(fields[1].name, "x-token");

  builder.clear_headers();
  EXPECT_TRUE(builder.headers().empty());
  builder.pubkey("  spaced  ");
  // The public key is stored exactly as given, surrounding spaces included.
  EXPECT_EQ(builder.context().config.pubkey, "  spaced  ");
}

TEST(UpdaterBuilderBuild, ChecksEndpointsThenTheExecutableThenItsFolder) {
  auto app = std::make_shared<FakeFramework>();
  app->executable_error = std::make_error_code(std::errc::no_such_file_or_directory);
  const Config no_endpoints{.pubkey = "k"};
  const Config with_endpoint{.endpoints = {launcher::url::parse("https://a.example/latest.json").value()},
                             .pubkey = "k"};

  // No endpoints is reported even though the executable lookup also fails, so that check comes
  // first.
  EXPECT_EQ(UpdaterBuilder(app, no_endpoints).build().error().display(),
            "Updater does not have any endpoints set.");
  EXPECT_EQ(UpdaterBuilder(app, with_endpoint).build().error().kind(), ErrorKind::FileAccess);

  app->executable_error.reset();
  app->executable = "/opt/tool/launcher";
  // A plain folder path with no marker on disk gives ExtractPathUnknown.
  EXPECT_EQ(UpdaterBuilder(app, with_endpoint).build().error().kind(), ErrorKind::ExtractPathUnknown);

  app->executable = "/Applications/Launcher.app/Contents/MacOS/launcher";
  auto updater = UpdaterBuilder(app, with_endpoint).build();
  ASSERT_TRUE(updater.has_value()) << updater.error().display();
  // For a path inside an .app bundle, the extract path is the bundle folder three levels above the
  // executable.
  EXPECT_EQ(updater->extract_path(), "/Applications/Launcher.app");
  EXPECT_EQ(updater->endpoints(), with_endpoint.endpoints);

  // An override of the endpoints and of the executable path wins.
  UpdaterBuilder overridden(app, no_endpoints);
  // Endpoints and an executable path set on the builder replace those from the Config and from the
  // application.
  overridden.endpoints(with_endpoint.endpoints).executable_path("/Volumes/X/Other.app/Contents/MacOS/other");
  EXPECT_EQ(overridden.build().value().extract_path(), "/Volumes/X/Other.app");
}

TEST(UpdaterBuilderBuild, AnEmptyEndpointListRegistersButDoesNotBuild) {
  auto app = app_with(R"({"pubkey":"k","endpoints":[]})");
  ASSERT_TRUE(Builder().build().setup(*app).has_value());
  auto builder = updater_builder(app);
  ASSERT_TRUE(builder.has_value());
  // The empty endpoint list reads and registers; it is refused only when building.
  EXPECT_EQ(builder->build().error().kind(), ErrorKind::NoEndpoints);
}

TEST(ExtractPathFromExecutable, ABundleOrAMarkedFolderAndNothingElse) {
  TempDir scratch("quendra-extract");
  const stdfs::path tool = scratch / "opt" / "tool";
  const stdfs::path home = scratch / "home" / "someone";
  const stdfs::path linked = scratch / "linked";
  const stdfs::path folder_marker = scratch / "folder-marker";
  for (const auto& folder : {tool, home, linked, folder_marker / kInstallMarkerName})
    stdfs::create_directories(folder);
  touch(home / "launcher");
  touch(tool / "launcher");
  // This marker is a symbolic link to a regular file, and the case below expects it not to count.
  stdfs::create_symlink(tool / "launcher", linked / kInstallMarkerName);

  EXPECT_EQ(extract_path_from_executable(tool / "launcher").error().kind(), ErrorKind::ExtractPathUnknown);
  touch(tool / kInstallMarkerName);

  struct Case {
    stdfs::path executable;
    std::optional<stdfs::path> extract_path;
  };
  // A marker file beside the executable makes its folder the extract path. No marker, a symlinked
  // marker, a marker that is a directory, a path absent from disk, and relative paths are all
  // refused. The bundle path is accepted with nothing created under it.
  for (const auto& [executable, extract_path] : std::initializer_list<Case>{
           {"/Applications/Launcher.app/Contents/MacOS/launcher", stdfs::path("/Applications/Launcher.app")},
           {tool / "launcher", tool},
           {home / "launcher", std::nullopt},
           {linked / "launcher", std::nullopt},
           {folder_marker / "launcher", std::nullopt},
           {"/opt/tool/launcher", std::nullopt},
           {"launcher", std::nullopt},
           {"Contents/MacOS/launcher", std::nullopt},
       }) {
    SCOPED_TRACE(executable.native());
    auto found = extract_path_from_executable(executable);
    if (extract_path) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, *extract_path);
    } else {
      ASSERT_FALSE(found.has_value());
      // Every refusal carries the same display text.
      EXPECT_EQ(found.error().display(), "Failed to determine updater package extract path.");
    }
  }
}

}  // namespace
}  // namespace quendra
