/*
 * Drives the self-update commands through the CommandRouter against a local update channel. A
 * check, download and install replaces the install folder and relaunches. Refusals before the
 * closing claim leave the application open. A failing drain or a bad package ends closed in
 * `restartRequired` with the folder unchanged. The updater plugin's commands are refused to the
 * page, work through `call_plugin` without touching the update state, and exist only when the
 * channel passed. Latches and promises hold a download or a drain midway so that concurrent calls
 * can be observed.
 */
#include "src/update_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/security_policy.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/archive_builders.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_channel.hpp"
#include "update/update_errors.hpp"

namespace launcher {
namespace {

using testing::error_of;
using testing::value_of;

// A catalog game, so that `favorite_set` has a target and shows whether unrelated commands still
// work or get `app_closing`.
const std::string kSnapshotGame = testing::game_id(1);

// The application with a valid update channel on 127.0.0.1, its install
// folder marked in a temporary folder.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The snapshot holds the game that `favorite_args` names.
    ASSERT_TRUE(app_.catalog_store.apply_snapshot(
        testing::make_snapshot({testing::make_game(kSnapshotGame, "Jogo")}), "2024-01-01T00:00:00Z"));
  }

  json::Value favorite_args() const {
    return json::parse_strict(R"({"id":")" + kSnapshotGame + R"(","favorite":true})").value();
  }
  // Reads only the `phase` field of `update_state`.
  std::string phase() { return value_of(router_.call("update_state"))["phase"].get<std::string>(); }
  // An ASSERT in a void helper returns only from the helper, so a failure here is reported, but
  // the calling test keeps running.
  void check_and_download() {
    ASSERT_EQ(value_of(router_.call("update_check"))["phase"], "available");
    ASSERT_EQ(value_of(router_.call("update_download"))["phase"], "ready");
  }

  // Members initialise in declaration order: `app_` uses `channel_` and `dir_`, and `router_`
  // refers to `app_` and `handle_`, so all of these must be declared before the members that use
  // them.
  testing::UpdateChannel channel_;
  testing::TempDir dir_;
  AppState app_ = testing::app_state(dir_.path(), {.update = channel_.manager()});
  testing::RecordingAppHandle handle_;
  CommandRouter router_{app_, handle_};
};

TEST_F(UpdateCommandsTest, CheckDownloadAndInstallReplaceTheFolderThenRelaunch) {
  const json::Value checked = value_of(router_.call("update_check"));
  EXPECT_EQ(checked["configured"], true);
  EXPECT_EQ(checked["currentVersion"], "1.0.12");
  EXPECT_EQ(checked["release"]["version"], "1.1.0");
  const json::Value downloaded = value_of(router_.call("update_download"));
  EXPECT_EQ(downloaded["phase"], "ready");
  EXPECT_EQ(downloaded["downloadedBytes"], channel_.package.size());

  const CommandReply installed = router_.call("update_install");
  // A successful install answers nothing, because the application is relaunching; the router
  // records that as a rejection.
  EXPECT_EQ(installed.kind, CommandReply::Kind::rejection) << "the page hears nothing: " << installed.body;
  EXPECT_EQ(handle_.relaunches(), 1u);
  EXPECT_EQ(fixtures::read_file(channel_.install / "launcher"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(testing::names_starting_with(channel_.dir.path(), "velmo_"), std::vector<std::string>{});
  EXPECT_EQ(app_.closing.load(), kAppClosed) << "closed before the relaunch, so its exit goes through";
  EXPECT_EQ(app_.package_control.get(), DownloadControl::cancel) << "the drain stopped package work";
  // Nothing resets the phase after success, so it stays `installing` while the application
  // relaunches.
  EXPECT_EQ(phase(), "installing");
}

TEST_F(UpdateCommandsTest, AnInstallationRefusedBeforeTheClaimChangesNothing) {
  ASSERT_EQ(value_of(router_.call("update_check"))["phase"], "available");
  // Only checked, not downloaded: the install is refused before the closing claim, so the flag
  // stays open.
  EXPECT_EQ(error_of(router_.call("update_install")), update_errors::not_ready());
  EXPECT_EQ(app_.closing.load(), kAppOpen);
  EXPECT_EQ(value_of(router_.call("favorite_set", favorite_args())), nullptr) << "the others keep working";

  // A download holds the update lock.
  std::latch requested(1);
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  // The package request signals `requested`, then blocks until `go_on` is set, so the download
  // holds the update lock while the install is tried.
  channel_.on_package = [&](testing::Exchange& e) {
    requested.count_down();
    released.wait();
    e.respond(200, {}, channel_.package);
  };
  std::thread download([&] { EXPECT_EQ(value_of(router_.call("update_download"))["phase"], "ready"); });
  // Waiting here ensures that the download is in flight before the install is attempted.
  requested.wait();
  EXPECT_EQ(error_of(router_.call("update_install")), update_errors::busy());
  EXPECT_EQ(app_.closing.load(), kAppOpen);
  // The download is released before the join; joining first would wait forever on `released`.
  go_on.set_value();
  download.join();

  // Shutdown already claimed the flag: the package stays ready.
  ASSERT_TRUE(app_.claim_closing());
  const json::Value ready = value_of(router_.call("update_state"));
  EXPECT_EQ(error_of(router_.call("update_install")), app_closing());
  EXPECT_EQ(error_of(router_.call("update_check")), app_closing());
  EXPECT_EQ(value_of(router_.call("update_state")), ready);
  EXPECT_EQ(ready["phase"], "ready");
  EXPECT_EQ(handle_.relaunches(), 0u);
}

TEST_F(UpdateCommandsTest, ADrainThatFailsLeavesOnlyClosing) {
  check_and_download();
  const auto before = testing::snapshot_tree(channel_.install);
  std::latch draining(1);
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  // AppInstallHost uses this function in place of the real drain. It signals that draining began,
  // blocks until released, then fails.
  app_.drain_operations = [&]() -> Result<void> {
    draining.count_down();
    released.wait();
    return fail(LauncherError::make("SHUTDOWN_FAILED", "A sessão 7 não parou."));
  };

  CommandReply first;
  // `first` is written by the thread and read only after `join`, which orders the two.
  std::thread install([&] { first = router_.call("update_install"); });
  draining.wait();
  // While the first install drains, a second install gets `not_ready`, and cancel returns
  // `installing` unchanged.
  EXPECT_EQ(error_of(router_.call("update_install")), update_errors::not_ready()) << "already installing";
  EXPECT_EQ(value_of(router_.call("update_cancel"))["phase"], "installing");
  go_on.set_value();
  install.join();

  const LauncherError failed = error_of(first);
  // The drain's failure comes back under the update's own code, with the drain's message appended
  // after the restart hint.
  EXPECT_EQ(failed.code, "UPDATE_SHUTDOWN_FAILED");
  EXPECT_TRUE(failed.message.ends_with(" Feche e reabra o Launcher. A sessão 7 não parou."))
      << failed.message;
  const json::Value state = value_of(router_.call("update_state"));
  EXPECT_EQ(state["phase"], "restartRequired");
  EXPECT_EQ(state["error"]["code"], "UPDATE_SHUTDOWN_FAILED");
  EXPECT_EQ(app_.closing.load(), kAppClosed);
  EXPECT_EQ(testing::snapshot_tree(channel_.install), before);
  EXPECT_EQ(handle_.relaunches(), 0u);

  // Once claimed, the flag stays closed. Other commands get `app_closing`, cancel returns the same
  // state, install stays refused, and `app_close` still exits with 0.
  EXPECT_EQ(error_of(router_.call("favorite_set", favorite_args())), app_closing());
  EXPECT_EQ(error_of(router_.call("update_check")), app_closing());
  EXPECT_EQ(value_of(router_.call("update_cancel")), state);
  EXPECT_EQ(error_of(router_.call("update_install")), update_errors::not_ready());
  EXPECT_EQ(value_of(router_.call("app_close")), nullptr);
  EXPECT_EQ(handle_.exits(), std::vector<int>{0});
}

TEST_F(UpdateCommandsTest, APackageThatDoesNotInstallRequiresARestart) {
  // Bytes that are not an archive. The download still reaches `ready`, but the install fails, ends
  // closed and leaves the folder unchanged.
  channel_.package = "signed, but not a package";
  check_and_download();
  const auto before = testing::snapshot_tree(channel_.install);
  EXPECT_EQ(error_of(router_.call("update_install")), update_errors::install_failed());
  EXPECT_EQ(phase(), "restartRequired");
  EXPECT_EQ(app_.closing.load(), kAppClosed);
  EXPECT_EQ(testing::snapshot_tree(channel_.install), before);
  EXPECT_EQ(handle_.relaunches(), 0u);
}

// The updater plugin's own commands, through the router.
class UpdaterPluginCommandsTest : public UpdateCommandsTest {
 protected:
  // Arguments are parsed strictly; the default "null" means no arguments.
  CommandReply plugin(std::string_view command, const std::string& args = "null",
                      PluginChannel on_event = {}) {
    return router_.call_plugin("updater", command, json::parse_strict(args).value(), std::move(on_event));
  }
};

TEST_F(UpdaterPluginCommandsTest, ThePageIsRefusedBeforeAnythingRuns) {
  // Each page call to a plugin command, including an unknown updater command and another plugin's
  // command, gets the same refusal.
  for (const char* name :
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:updater|other", "plugin:dialog|open"}) {
    SCOPED_TRACE(name);
    const CommandReply refused = router_.call(name, json::parse_strict(R"({"rid":0})").value());
    EXPECT_EQ(refused, (CommandReply{CommandReply::Kind::rejection, std::string(kOperationRefused)}));
  }
  // No request reached the channel, so the refusal came before any work.
  EXPECT_EQ(channel_.server.request_count(), 0u);
  // Without a "|command" part, the name is not a plugin command at all.
  EXPECT_EQ(router_.call("plugin:updater"),
            (CommandReply{CommandReply::Kind::rejection, std::string(kUnknownCommand)}))
      << "not a plugin command's name";
}

TEST_F(UpdaterPluginCommandsTest, CheckDownloadAndInstallReplaceTheFolderOutsideTheUpdateState) {
  // Captured first, to show that the plugin path leaves the update state untouched.
  const json::Value state_before = value_of(router_.call("update_state"));
  const json::Value metadata = value_of(plugin("check"));
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata["version"], "1.1.0");
  // The resource id as JSON text, spliced into later arguments.
  const std::string update_rid = metadata["rid"].dump();

  std::mutex mutex;
  std::vector<std::string> events;
  const json::Value bytes =
      value_of(plugin("download", R"({"rid":)" + update_rid + "}", [&](const json::Value& event) {
        // The event callback may run on another thread, hence the lock.
        std::lock_guard lock(mutex);
        events.push_back(event["event"].get<std::string>());
        return true;
      }));
  ASSERT_TRUE(bytes.is_number_unsigned());
  // Expects at least three events: Started, at least one in between, and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");

  // An update's id as the bytes: the component's own error, as a JSON string.
  const auto before = testing::snapshot_tree(channel_.install);
  // The update's id passed as the bytes id: the plugin answers with an error whose body is a JSON
  // string, and nothing is installed.
  const CommandReply refused =
      plugin("install", R"({"updateRid":)" + update_rid + R"(,"bytesRid":)" + update_rid + "}");
  EXPECT_EQ(refused,
            (CommandReply{CommandReply::Kind::error, "\"resource id " + update_rid + " is invalid\""}));
  EXPECT_EQ(testing::snapshot_tree(channel_.install), before);

  EXPECT_EQ(value_of(plugin("install", R"({"updateRid":)" + update_rid + R"(,"bytesRid":)" + bytes.dump() +
                                           R"(,"restartAfterInstall":true})")),
            nullptr);
  EXPECT_EQ(fixtures::read_file(channel_.install / "launcher"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(testing::names_starting_with(channel_.dir.path(), "velmo_"), std::vector<std::string>{});
  // Unlike `update_install`, this path leaves the app open, does not relaunch and does not change
  // the update state.
  EXPECT_EQ(handle_.relaunches(), 0u) << "restartAfterInstall changes nothing";
  EXPECT_EQ(value_of(router_.call("update_state")), state_before);
  EXPECT_EQ(app_.closing.load(), kAppOpen);
}

// Three managers: one with an empty plugins object, one with a plain http endpoint, and one with a
// valid channel. Only the last exposes the four updater commands; `uninstall` and any dialog
// command are unknown in every case.
TEST(UpdaterPluginCommands, ExistOnlyWithAChannelThatPassed) {
  testing::UpdateChannel broken;
  json::Value insecure = broken.settings();
  // Replaces the endpoints with a single plain http address on an unused port.
  insecure["endpoints"] = json::Value::array({"http://127.0.0.1:9/latest.json"});
  broken.app->settings["updater"] = insecure;
  testing::UpdateChannel valid;
  struct Case {
    const char* name;
    std::unique_ptr<UpdateManager> manager;
    bool exists;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no channel built in",
       application_update_manager(json::Value::object(), semver::Version{1, 0, 12, "", ""}, nullptr), false});
  cases.push_back({"a channel the policy refuses", broken.manager(), false});
  cases.push_back({"a valid channel", valid.manager(), true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    AppState app = testing::app_state(dir.path(), {.update = std::move(c.manager)});
    testing::RecordingAppHandle handle;
    CommandRouter router(app, handle);
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
      const CommandReply answer =
          router.call_plugin("updater", command, json::parse_strict(R"({"rid":0})").value());
      if (c.exists)
        EXPECT_NE(answer.body, kUnknownCommand) << command;
      else
        EXPECT_EQ(answer, (CommandReply{CommandReply::Kind::rejection, std::string(kUnknownCommand)}))
            << command;
    }
    EXPECT_EQ(router.call_plugin("updater", "uninstall").body, kUnknownCommand);
    EXPECT_EQ(router.call_plugin("dialog", "check").body, kUnknownCommand);
  }
}

// Even without a channel in the build, a manager is built. It reports the current version, is not
// configured, and its check fails with `not_configured`.
TEST(ApplicationUpdateManager, ABuildWithoutAChannelHasOneAllTheSame) {
  testing::RecordingAppHandle handle;
  auto none = application_update_manager(json::Value::object(), semver::Version{1, 0, 12, "", ""}, &handle);
  EXPECT_FALSE(none->state().configured);
  EXPECT_EQ(none->state().current_version, "1.0.12");
  EXPECT_EQ(none->check().error(), update_errors::not_configured());
}

}  // namespace
}  // namespace launcher
