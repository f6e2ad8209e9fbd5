/*
 * Tests the JSON form of a session record and of session events. Writing a running session emits
 * every unset optional field as null, in a fixed key order. Writing and then reading an ended
 * session gives back an equal value. Session times carry only the fraction digits they need.
 * Reading accepts any key order and unknown keys, but refuses missing required keys, repeated
 * keys, out-of-range or fractional exit codes, incomplete errors and wrongly typed ids; events
 * carry their "type" tag inside the same object.
 */
#include "sessions/session.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace launcher {
namespace {

constexpr std::string_view kRecordId = "6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
constexpr std::string_view kSessionGame = "00000000-0000-4000-8000-000000000007";

// Its end time, exit code, exit signal and error stay unset, which is why they appear as null in
// the expected text below.
Session running_session() {
  Session session;
  session.id = kRecordId;
  session.game_id = std::string(kSessionGame);
  session.purpose = session_purpose::game;
  session.profile_id = "snes";
  session.started_at = "2024-05-01T12:30:00+00:00";
  session.status = session_status::running;
  session.log_path = "/dados/logs/sessions/6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
  return session;
}

// Strict parsing runs first, so a malformed document and a malformed record both come back as a
// failed Result through TRY.
Result<Session> read_session(std::string_view text) {
  auto value = TRY(json::parse_strict(text));
  return session_from_json(value);
}

// The expected text fixes the key order of the output, which differs from the order the fields are
// set in running_session.
TEST(SessionRecord, RunningSessionWritesEveryNull) {
  auto text = json::write(session_to_json(running_session()));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"id":"6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f","gameId":"00000000-0000-4000-8000-000000000007",)"
            R"("purpose":"game","profileId":"snes","startedAt":"2024-05-01T12:30:00+00:00","endedAt":null,)"
            R"("exitCode":null,"exitSignal":null,"status":"running",)"
            R"("logPath":"/dados/logs/sessions/6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f","error":null})");
}

// The game id is cleared and a signal is set instead of an exit code. The error message holds
// quotes and a newline, so both null fields and escaping must survive the round trip for the
// equality to hold.
TEST(SessionRecord, EndedSessionRoundTrips) {
  Session session = running_session();
  session.game_id.reset();
  session.purpose = session_purpose::configuration;
  session.ended_at = "2024-05-01T12:31:00.250+00:00";
  session.exit_signal = 9;
  session.status = session_status::failed;
  session.error = LauncherError::make("SESSION_EXIT_SIGNAL", "O emulador encerrou \"inesperadamente\".\n");
  auto text = json::write(session_to_json(session));
  ASSERT_TRUE(text) << text.error();
  auto back = read_session(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, session);
}

// Fraction digits come in groups of three: 500,000,000 ns gives ".500", 123,456,000 gives
// ".123456", 1 gives ".000000001" and 0 gives no fraction at all.
TEST(SessionRecord, TimesCarryOnlyTheFractionDigitsTheyNeed) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  };
  for (auto [nanos, text] : std::initializer_list<Case>{
           {0, "2024-05-01T12:30:00+00:00"},
           {500'000'000, "2024-05-01T12:30:00.500+00:00"},
           {123'456'000, "2024-05-01T12:30:00.123456+00:00"},
           {1, "2024-05-01T12:30:00.000000001+00:00"},
       }) {
    // All four cases use the same whole second, so only the nanoseconds change the text.
    EXPECT_EQ(session_time(time::Instant{1'714'566'600, nanos}), text);
  }
}

// The full text lists its keys in reverse, sets logPath to null and adds an unknown nested key.
// The bare text omits every optional key.
TEST(SessionRecord, ReadsAnyOrderAndExtrasAndRefusesWhatIsMissingOrRepeated) {
  const std::string full =
      R"({"error":null,"logPath":null,"status":"running","exitSignal":null,"exitCode":null,"endedAt":null,)"
      R"("startedAt":"2024-05-01T12:30:00+00:00","profileId":"snes","purpose":"game",)"
      R"("gameId":"00000000-0000-4000-8000-000000000007","id":"6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f","novo":{"a":[1]}})";
  const std::string bare =
      R"({"id":"6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f","purpose":"game","profileId":"snes",)"
      R"("startedAt":"2024-05-01T12:30:00+00:00","status":"running"})";
  Session expected = running_session();
  expected.log_path.reset();
  Session expected_bare = expected;
  expected_bare.game_id.reset();

  struct Case {
    std::string text;
    std::optional<Session> session;
  };
  // The third case shows that an unknown purpose or status and a time that is not a date are kept
  // as the given text. Its positional fields follow the order of the written keys.
  for (
      const auto& [text, session] : std::initializer_list<Case>{
          {full, expected},
          {bare, expected_bare},
          {R"({"id":"x","purpose":"sonho","profileId":"p","startedAt":"ontem","status":"qualquer"})",
           Session{"x", std::nullopt, "sonho", "p", "ontem", std::nullopt, std::nullopt, std::nullopt,
                   "qualquer", std::nullopt, std::nullopt}},
          {R"({"id":"x","purpose":"game","profileId":"p","startedAt":"t"})", std::nullopt},
          {R"({"id":"x","id":"y","purpose":"game","profileId":"p","startedAt":"t","status":"s"})",
           std::nullopt},
          {R"({"id":"x","purpose":"game","profileId":"p","startedAt":"t","status":"s","exitCode":2147483648})",
           std::nullopt},
          {R"({"id":"x","purpose":"game","profileId":"p","startedAt":"t","status":"s","exitCode":1.0})",
           std::nullopt},
          {R"({"id":"x","purpose":"game","profileId":"p","startedAt":"t","status":"s","error":{"code":"C"}})",
           std::nullopt},
          {R"({"id":1,"purpose":"game","profileId":"p","startedAt":"t","status":"s"})", std::nullopt},
      }) {
    SCOPED_TRACE(text);
    auto read_back = read_session(text);
    // Only success is compared for the refused cases: a missing status, a repeated id, an exit
    // code one past the 32-bit signed maximum, an exit code written as 1.0, an error without a
    // message, and a numeric id.
    ASSERT_EQ(read_back.has_value(), session.has_value());
    if (session) {
      EXPECT_EQ(*read_back, *session);
    }
  }
}

TEST(SessionEvent, IsTaggedInsideTheObject) {
  auto ended = json::write(session_event_to_json(SessionEnded{running_session()}));
  ASSERT_TRUE(ended);
  // rfind with position 0 succeeds only at the start, so this checks that "type" is the first key
  // and "session" follows it.
  EXPECT_EQ(ended->rfind(R"({"type":"ended","session":{"id":)", 0), 0u) << *ended;
  auto error =
      json::write(session_event_to_json(SessionErrorEvent{LauncherError::make("SESSION_FOCUS", "Janela.")}));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, R"({"type":"error","error":{"code":"SESSION_FOCUS","message":"Janela."}})");
}

}  // namespace
}  // namespace launcher
