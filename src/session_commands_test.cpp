/*
 * Tests the session command bodies. The announce helpers are called directly against a recording
 * handle; launch, stop and uninstall go through a CommandRouter over an AppState built from
 * fixtures. Each test checks both the answer and the exact events recorded, so a failed command
 * must leave the event list unchanged.
 */
#include "src/session_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/game_lock.hpp"
#include "install/layout.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "src/event_forwarding.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using Event = testing::RecordingAppHandle::Event;

// A fixed running session used only as an event payload; no session manager holds it.
Session running_session() {
  Session session;
  session.id = "6f9d2c1e-8a4b-4c3d-9e2f-1a2b3c4d5e6f";
  session.game_id = "00000000-0000-4000-8000-000000000001";
  session.purpose = "game";
  session.profile_id = "snes";
  session.started_at = "2024-05-01T12:00:00+00:00";
  session.status = "running";
  return session;
}

TEST(AnnounceSessionStarted, SendsTheBareSessionThenAnswersIt) {
  testing::RecordingAppHandle handle;
  const Session session = running_session();
  auto answered = announce_session_started(handle, session);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, session);
  const std::string payload = json::write(session_to_json(session)).value();
  EXPECT_EQ(handle.events(), (std::vector<Event>{{"session-changed", payload}}));
  EXPECT_EQ(payload.find("\"type\""), std::string::npos) << "only forwarded session events carry a type";
}

TEST(AnnounceSessionStarted, AFailedEmissionIsEventDeliveryWithTheHostsText) {
  testing::RecordingAppHandle handle;
  // Only the next emission fails, with this text. The expected error is built from the same
  // HostError, so event_error must carry the host's message into its own.
  handle.fail_next_emits(1, "a janela foi fechada");
  auto answered = announce_session_started(handle, running_session());
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), event_error(HostError{"a janela foi fechada"}));
  EXPECT_TRUE(answered.error().message.starts_with(
      "A operação foi concluída, mas a tela não recebeu a atualização: "));
}

TEST(AnnounceLibraryChanged, SendsNullOrEventDelivery) {
  testing::RecordingAppHandle handle;
  EXPECT_TRUE(announce_library_changed(handle));
  EXPECT_EQ(handle.events(), (std::vector<Event>{{"library-changed", "null"}}));

  // After one successful send, one failing emit; the event count stays at one, so a failed
  // emission records nothing.
  handle.fail_next_emits(1, "sem página");
  auto failed = announce_library_changed(handle);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "EVENT_DELIVERY");
  EXPECT_EQ(handle.events().size(), 1u);
}

TEST(GameUninstall, RemovesTheInstallationThenTellsThePage) {
  testing::TempDir dir;
  testing::InstallBed bed(dir / "data");
  const std::string game = testing::InstallBed::game(1);
  const InstallManifest manifest = bed.manifest(game, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
  const std::string job = bed.queue(manifest);
  // The bed lays out a one-file raw ROM under the folder derived from game and job, and records
  // the installation. Uninstall therefore has both a folder and a record to remove.
  const std::string folder = installation_relative_path(game, job);
  bed.record(bed.lay_out(folder, job, manifest, {{"game.sfc", "rom"}}).installation);
  AppState app = testing::app_state(bed.data_dir(), {.store = bed.store()});
  testing::RecordingAppHandle handle;
  CommandRouter router(app, handle);
  const json::Value args = json::Value::object({{"id", game}});

  {
    // Another holder of the game (a running session, an installation).
    const auto held = game_lock(bed.data_dir(), game);
    ASSERT_TRUE(held);
    EXPECT_EQ(testing::error_of(router.call("game_uninstall", args)), installation_busy());
    EXPECT_TRUE(handle.events().empty());
    EXPECT_TRUE(bed.recorded(game));
  }

  // With the lock gone, the command answers null, drops both the record and the folder, and sends
  // exactly one library-changed.
  EXPECT_EQ(testing::value_of(router.call("game_uninstall", args)), nullptr);
  EXPECT_FALSE(bed.recorded(game));
  EXPECT_FALSE(std::filesystem::exists(bed.at(folder)));
  EXPECT_EQ(handle.events(), (std::vector<Event>{{"library-changed", "null"}}));
}

TEST(GameLaunch, StartsTheGameTellsThePageAndStopsIt) {
  testing::SessionBed bed;
  auto manager = testing::waiting_sessions(bed);
  ASSERT_TRUE(manager) << manager.error();
  AppState app = testing::app_state(bed.data(), {.store = bed.store(), .sessions = *manager});
  testing::RecordingAppHandle handle;
  CommandRouter router(app, handle);

  const json::Value answer = testing::value_of(
      router.call("game_launch", json::Value::object({{"id", testing::SessionBed::nes_game(0)}})));
  const auto session = session_from_json(answer);
  ASSERT_TRUE(session) << answer.dump();
  EXPECT_EQ(session->status, "running");
  EXPECT_EQ(session->purpose, "game");
  EXPECT_EQ(session->game_id, testing::SessionBed::nes_game(0));
  // The event payload must be the very JSON that the answer decodes to, rewritten by
  // session_to_json.
  EXPECT_EQ(handle.events(),
            (std::vector<Event>{{"session-changed", json::write(session_to_json(*session)).value()}}));
  EXPECT_EQ(app.session_manager.active_sessions(), std::vector<Session>{*session});

  // A second launch of the running game and a launch of an unknown id both fail. Neither adds an
  // event, so the count stays at one.
  EXPECT_EQ(testing::error_of(
                router.call("game_launch", json::Value::object({{"id", testing::SessionBed::nes_game(0)}})))
                .code,
            "GAME_RUNNING");
  EXPECT_EQ(
      testing::error_of(router.call("game_launch", json::Value::object({{"id", testing::game_id(999)}})))
          .code,
      "GAME_NOT_FOUND");
  EXPECT_EQ(handle.events().size(), 1u);

  EXPECT_EQ(testing::value_of(router.call("session_stop", json::Value::object({{"id", session->id}}))),
            nullptr);
  EXPECT_TRUE(app.session_manager.active_sessions().empty());
  // Stopping the same id twice: the second call finds no running session.
  EXPECT_EQ(testing::error_of(router.call("session_stop", json::Value::object({{"id", session->id}}))).code,
            "SESSION_NOT_RUNNING");
}

}  // namespace
}  // namespace launcher
