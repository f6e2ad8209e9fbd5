/*
 * Tests UpdateFramework on its own and as the framework an UpdateManager is built on. The first
 * test checks each recorded value, both outcomes of the main-thread callback, and the first-wins
 * registry. The second puts a test channel's settings under "updater" and shows that the manager
 * then counts as configured and its check finds an available update.
 */
#include "update/update_framework.hpp"

#include <gtest/gtest.h>

#include "testing/update_channel.hpp"
#include "update/update_manager.hpp"

namespace launcher {
namespace {

TEST(UpdateFramework, ReadsItsPluginSettingsAndRecordedValues) {
  json::Value plugins = json::Value::object();
  plugins["updater"] = json::Value::object({{"pubkey", "k"}});
  bool loop_running = true;
  // The callback runs the task inline while loop_running is true and refuses it afterwards, which
  // stands for a main loop that has already exited.
  UpdateFramework app(plugins, semver::Version{1, 2, 3, "", ""}, "/opt/launcher/launcher",
                      [&](std::function<void()> task) {
                        if (!loop_running) return false;
                        task();
                        return true;
                      });
  EXPECT_EQ(app.plugin_settings("updater"), plugins["updater"]);
  EXPECT_EQ(app.plugin_settings("other"), std::nullopt);
  EXPECT_EQ(semver::to_string(app.package_version()), "1.2.3");
  EXPECT_EQ(app.current_executable().value(), std::filesystem::path("/opt/launcher/launcher"));
  bool ran = false;
  EXPECT_TRUE(app.run_on_main_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);
  loop_running = false;
  EXPECT_FALSE(app.run_on_main_thread([] {}));

  // A string in place of settings, an empty version, an empty path and no callback give, in turn,
  // the no-settings, missing-executable and no-loop results.
  UpdateFramework bare(json::Value("not settings"), semver::Version{}, "");
  EXPECT_EQ(bare.plugin_settings("updater"), std::nullopt);
  EXPECT_FALSE(bare.current_executable());
  EXPECT_FALSE(bare.run_on_main_thread([] {}));
  const auto value = std::make_shared<const int>(5);
  EXPECT_TRUE(bare.manage(typeid(int), value));
  // This second value for int is refused, and the lookup below still returns the first pointer.
  EXPECT_FALSE(bare.manage(typeid(int), std::make_shared<const int>(6))) << "the first value set stays";
  EXPECT_EQ(bare.managed(typeid(int)), value);
  EXPECT_EQ(bare.managed(typeid(long)), nullptr);
}

TEST(UpdateFramework, CarriesTheBuildsChannelToTheUpdateManager) {
  testing::UpdateChannel channel;
  json::Value plugins = json::Value::object();
  plugins["updater"] = channel.settings();
  auto app = std::make_shared<UpdateFramework>(plugins, semver::Version{1, 0, 12, "", ""},
                                               channel.install / "launcher");
  UpdateManager manager(app, UpdateManagerOptions{{}, channel.ca.ca_pem()});
  // configured is true only when the channel policy produced an updater, so this fails if the
  // settings were not found under "updater".
  EXPECT_TRUE(manager.state().configured);
  EXPECT_EQ(manager.check().value().phase, UpdatePhase::available);
}

}  // namespace
}  // namespace launcher
