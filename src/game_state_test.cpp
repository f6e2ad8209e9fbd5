/*
 * Drives the game_state command by name through a router over a real catalog store, an emulator
 * bed and a fake catalog server. The fixture installs games 1 and 3 and leaves game 2 only in the
 * catalog. The tests cover an installed game answered without the server, and a game that is not
 * installed, whose manifest fetch either succeeds or becomes `issue`. They also cover history
 * surviving a dead server or a failing vault, a corrupt installation record ending the command,
 * refusal while closing, and a running session in the history.
 */
#include "src/game_state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/credential_store.hpp"
#include "install/layout.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::error_of;
using testing::id_argument;
using testing::value_of;

// Keys in the object's own order, so comparing the vector checks both the key set and its order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A finished session row of `game`, started at `started_at`.
std::string session_row(const std::string& id, const std::string& game, const std::string& started_at) {
  // Start and end are the same instant, so each row is an exited session of profile snes with exit
  // code 0.
  return "INSERT INTO play_sessions(id,game_id,profile_id,started_at,ended_at,exit_code,status,purpose) "
         "VALUES('" +
         id + "','" + game + "','snes','" + started_at + "','" + started_at + "',0,'exited','game')";
}

// Whole seconds after 10:00 on one day; text order is time order.
std::string started_at(int seconds) {
  char text[sizeof "2024-05-01T10:-2147483648:-2147483648+00:00"];  // any int fits
  // Example: 75 seconds gives "10:01:15". The tests pass at most 100, which gives "10:01:40", so
  // minutes stay two digits and text order holds.
  std::snprintf(text, sizeof text, "2024-05-01T10:%02d:%02d+00:00", seconds / 60, seconds % 60);
  return text;
}

// The library of a Windows launcher: game(1) (snes) installed with its files
// on disk and RetroArch with its core registered for snes; game(3) (3ds)
// installed without its emulator; game(2) (snes) only in the catalog, its
// manifest served by the catalog server on the loopback address (which needs
// no credential). Driven by name through the router.
class GameStateTest : public ::testing::Test {
 protected:
  // Every game gets a manifest on the fake, game 3 for 3ds and the others for snes. Registering
  // only the snes profile leaves game 3 installed but not ready.
  void SetUp() override {
    fake_.set_open(true);
    for (int n : {1, 2, 3})
      fake_.set_manifest(game(n), testing::make_manifest(game(n), n == 3 ? "3ds" : "snes"));
    install(1, "game.sfc");
    install(3, "game.3ds");
    emulators_.register_profile("snes");
  }

  static std::string game(int n) { return testing::InstallBed::game(n); }

  // Queues a one-file download, forces the job to ready, lays the files out under that job's
  // installation path and records the installation. The store then holds the game as installed
  // without any transfer taking place.
  void install(int n, const std::string& entry) {
    const InstallManifest manifest = install_.manifest(game(n), {{entry, ArtifactFormat::raw, "rom"}}, entry);
    const std::string job = install_.queue(manifest);
    install_.force_status(job, DownloadStatus::ready);
    install_.record(
        install_.lay_out(installation_relative_path(game(n), job), job, manifest, {{entry, "rom"}})
            .installation);
  }

  // Each app built here shares the fixture's store and emulator manager; only the access manager
  // differs.
  std::unique_ptr<AppState> make_app(AccessManager access) const {
    return std::unique_ptr<AppState>(new AppState(testing::app_state(
        install_.data_dir(),
        {.store = install_.store(), .access = std::move(access), .emulators = emulators_.manager()})));
  }

  CommandReply state_of(const std::string& id) { return router_.call("game_state", id_argument(id)); }

  // Members are built in declaration order, and later ones use earlier ones. The server serves the
  // fake, the beds live in the temp dir, the app uses the server's url and the vault, and the
  // router uses the app and the handle.
  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
  std::shared_ptr<testing::MemoryCredentialStore> vault_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir_;
  testing::InstallBed install_{dir_.path() / "data"};
  testing::EmulatorBed emulators_{dir_.path(), HostTarget::windows_x64};
  std::unique_ptr<AppState> app_ = make_app(AccessManager::create(server_.url("/"), vault_).value());
  testing::RecordingAppHandle handle_;
  CommandRouter router_{*app_, handle_};
};

TEST_F(GameStateTest, AnInstalledGameAnswersItsReadinessWithoutAskingTheServer) {
  // Game 1 is installed and its snes profile is registered, so its preparation is ready and no
  // issue is set.
  const json::Value ready = value_of(state_of(game(1)));
  EXPECT_EQ(keys_of(ready),
            (std::vector<std::string>{"installed", "canInstall", "preparation", "issue", "history"}));
  EXPECT_EQ(ready["installed"], true);
  EXPECT_EQ(ready["canInstall"], false);
  EXPECT_EQ(ready["issue"], nullptr);
  EXPECT_EQ(ready["preparation"],
            json::parse_strict(R"({"profileId":"snes","ready":true,"issues":[]})").value());
  EXPECT_EQ(ready["history"], json::Value::array());

  // Installed but its emulator never prepared: still installed, the reason
  // is the preparation's, not the answer's.
  const json::Value unprepared = value_of(state_of(game(3)));
  EXPECT_EQ(unprepared["installed"], true);
  EXPECT_EQ(unprepared["canInstall"], false);
  EXPECT_EQ(unprepared["issue"], nullptr);
  EXPECT_EQ(unprepared["preparation"]["ready"], false);
  EXPECT_FALSE(unprepared["preparation"]["issues"].empty());

  // Files changed on disk since the installation: an issue of the
  // preparation, the game still installed.
  const auto recorded = install_.recorded(game(1));
  ASSERT_TRUE(recorded);
  fixtures::write_file(install_.at(recorded->relative_path) / "content/game.sfc", "other");
  const json::Value changed = value_of(state_of(game(1)));
  EXPECT_EQ(changed["installed"], true);
  EXPECT_EQ(changed["preparation"]["ready"], false);

  // None of the three calls reached the server, and each released its read guard on the operations
  // gate.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(app_->operations.readers(), 0u);
}

TEST_F(GameStateTest, AGameThatIsNotInstalledCanBeInstalledWhenTheServerServesItsManifest) {
  const json::Value answer = value_of(state_of(game(2)));
  EXPECT_EQ(answer,
            json::parse_strict(
                R"({"installed":false,"canInstall":true,"preparation":null,"issue":null,"history":[]})")
                .value());
  // The single request went to the game's manifest path.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests().front().path(), "/api/games/" + game(2) + "/manifest");

  // A download of the game in the queue changes nothing: the page shows the
  // job instead of the install action.
  install_.queue(install_.manifest(game(2), {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc"));
  EXPECT_EQ(value_of(state_of(game(2))), answer);
  EXPECT_FALSE(app_->catalog_store.installation(game(2)).value().has_value());
}

// Whatever keeps the manifest from coming is the answer's issue; the command
// itself succeeds and the history is still read.
TEST_F(GameStateTest, AManifestThatCannotBeFetchedIsTheIssue) {
  // Three finished sessions of game 2, so only the cases for game 2 expect a history of three.
  for (int n = 0; n < 3; ++n) install_.sql(session_row(testing::game_id(900 + n), game(2), started_at(n)));
  // The fake serves game 1's manifest under id 98, which the fetch must reject as another game's.
  fake_.set_manifest(testing::game_id(98), testing::make_manifest(game(1)));
  struct Case {
    std::string name;
    std::string id;
    std::vector<testing::CatalogAnswer> answers;
    std::string code;
  };
  // Cases: an id the server has no manifest for; statuses 403, 401 and 500 scripted for game 2; a
  // mismatched manifest; and an id refused before any request.
  for (const Case& c : std::vector<Case>{
           {"unknown to the server", testing::game_id(99), {}, "MANIFEST_UNAVAILABLE"},
           {"refused", game(2), {{403, {}, ""}}, "ACCESS_DENIED"},
           {"needs a credential", game(2), {{401, {}, ""}}, "ACCESS_REQUIRED"},
           {"server failure", game(2), {{500, {}, ""}}, "INVALID_MANIFEST_RESPONSE"},
           {"another game's manifest", testing::game_id(98), {}, "MANIFEST_GAME_MISMATCH"},
           {"not a game id", "jogo-2", {}, "INVALID_DOWNLOAD_RESPONSE"},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.answers.empty()) fake_.script("/api/games/" + c.id + "/manifest", c.answers);
    const json::Value answer = value_of(state_of(c.id));
    EXPECT_EQ(answer["installed"], false);
    EXPECT_EQ(answer["canInstall"], false);
    EXPECT_EQ(answer["preparation"], nullptr);
    EXPECT_EQ(answer["issue"]["code"], c.code);
    EXPECT_EQ(answer["history"].size(), c.id == game(2) ? 3u : 0u);
  }
  // Five of the six cases reached the server, and the fixture's setup made no request.
  EXPECT_EQ(server_.request_count(), 5u) << "a malformed id is refused before any request";
}

TEST_F(GameStateTest, WithTheServerDownOrTheVaultLockedTheHistoryIsStillThere) {
  // Sessions 0 to 100 start one second apart. That is 101 rows, so the cap of 100 must drop one,
  // and the answer must be newest first.
  for (int n = 0; n < 101; ++n) install_.sql(session_row(testing::game_id(1000 + n), game(2), started_at(n)));
  std::string gone;
  {
    // The server is started and destroyed at once, leaving a url on which nothing listens.
    testing::HttpServer closed([](testing::Exchange&) {});
    gone = closed.url("/");
  }
  app_->access_manager = AccessManager::create(gone, vault_).value();
  const json::Value down = value_of(state_of(game(2)));
  EXPECT_EQ(down["issue"]["code"], "MANIFEST_CONNECTION");
  EXPECT_EQ(down["canInstall"], false);
  ASSERT_EQ(down["history"].size(), 100u) << "at most 100 sessions";
  // Strictly decreasing start times prove newest-first order across all 100 entries.
  for (std::size_t i = 1; i < 100; ++i)
    EXPECT_GT(down["history"][i - 1]["startedAt"].get<std::string>(),
              down["history"][i]["startedAt"].get<std::string>());

  // Every vault call now fails, so getting a connection fails and that error becomes the issue,
  // while the history is still read.
  vault_->set_hook([]() -> Result<void> { return fail(credential_store_unavailable()); });
  const json::Value locked = value_of(state_of(game(2)));
  EXPECT_EQ(locked["issue"]["code"], "CREDENTIAL_STORE_UNAVAILABLE");
  EXPECT_EQ(locked["history"].size(), 100u);
}

TEST_F(GameStateTest, AnInstallationThatDoesNotReadBackEndsTheCommand) {
  // An opening bracket alone is not a readable file list, so the store cannot read the
  // installation back.
  install_.sql("UPDATE installations SET files_json='[' WHERE game_id='" + game(1) + "'");
  // Whatever the library reports, passed on unchanged.
  const auto unreadable = app_->catalog_store.installation(game(1));
  ASSERT_FALSE(unreadable);
  // The store's error becomes the command's error unchanged, raised before any request and without
  // leaving a reader behind.
  EXPECT_EQ(error_of(state_of(game(1))), unreadable.error());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(app_->operations.readers(), 0u);
}

TEST_F(GameStateTest, WhileClosingItIsRefusedAndTheGamesReadinessStillAnswers) {
  // Once closing is claimed, game_state is refused, yet game_prepare still answers for the
  // installed game, and no request is made.
  ASSERT_TRUE(app_->claim_closing());
  EXPECT_EQ(error_of(state_of(game(2))), app_closing());
  EXPECT_EQ(value_of(router_.call("game_prepare", id_argument(game(1))))["ready"], true);
  EXPECT_EQ(server_.request_count(), 0u);
}

// A game being played: its running session heads the history.
TEST(GameStateOfAGameInPlay, TheRunningSessionIsInTheHistory) {
  testing::SessionBed bed;
  auto manager = testing::waiting_sessions(bed);
  ASSERT_TRUE(manager) << manager.error();
  AppState app = testing::app_state(bed.data(), {.store = bed.store(), .sessions = *manager});
  testing::RecordingAppHandle handle;
  CommandRouter router(app, handle);
  const std::string game = testing::SessionBed::nes_game(0);

  // Launching creates a running session, which the next game_state must list first under the
  // launch's id.
  const json::Value launched = value_of(router.call("game_launch", id_argument(game)));
  const json::Value state = value_of(router.call("game_state", id_argument(game)));
  EXPECT_EQ(state["installed"], true);
  ASSERT_EQ(state["history"].size(), 1u);
  EXPECT_EQ(state["history"][0]["id"], launched["id"]);
  EXPECT_EQ(state["history"][0]["status"], "running");

  // Stopping answers null; afterwards the first history entry is no longer running.
  EXPECT_EQ(value_of(router.call("session_stop", id_argument(launched["id"].get<std::string>()))), nullptr);
  const json::Value after = value_of(router.call("game_state", id_argument(game)));
  EXPECT_NE(after["history"][0]["status"], "running");
}

}  // namespace
}  // namespace launcher
