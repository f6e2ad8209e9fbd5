#include "src/session_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/event_forwarding.hpp"
#include "testing/recording_app_handle.hpp"

namespace launcher {
namespace {

using Event = testing::RecordingAppHandle::Event;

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

  handle.fail_next_emits(1, "sem página");
  auto failed = announce_library_changed(handle);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "EVENT_DELIVERY");
  EXPECT_EQ(handle.events().size(), 1u);
}

}  // namespace
}  // namespace launcher
