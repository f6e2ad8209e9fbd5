/*
 * Tests the play_sessions functions against a real catalog file made fresh for each test in a
 * temporary directory, holding only games 1 and 2. The helpers running, ended and record build and
 * write sessions, and history_of reads a game's rows. The tests cover the round trip of start and
 * end, the newest-100 ordering, the one-open-row-per-game rule with start-up closing, rows the
 * catalog refuses, non-UTF-8 log paths, unreadable stored rows, and the wait-status table of
 * record_status.
 */
#include "sessions/session_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "support/sqlite.hpp"
#include "support/uuid.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::game_id;

class PlaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new file under the test's own temporary directory, so every test starts with no sessions.
    auto opened = CatalogStore::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    // Only games 1 and 2 exist; game 9, used later, is unknown to the catalog.
    auto applied = store_->apply_snapshot(testing::make_snapshot({testing::make_game(game_id(1), "Jogo 1"),
                                                                  testing::make_game(game_id(2), "Jogo 2")}),
                                          "2024-05-01T00:00:00+00:00");
    ASSERT_TRUE(applied) << applied.error();
  }

  // A running session of game `game` (configuration when 0) started
  // `second` seconds into 2024.
  static Session running(std::uint64_t game, std::int64_t second) {
    Session session;
    // A random v4 id per session, so rows never collide on id.
    session.id = uuid::generate_v4().text();
    // Game 0 stands for a configuration session, which gets no game_id at all.
    if (game != 0) session.game_id = game_id(game);
    session.purpose = game != 0 ? session_purpose::game : session_purpose::configuration;
    session.profile_id = "snes";
    session.started_at = session_time(time::Instant{1'704'067'200 + second, 0});
    session.status = session_status::running;
    // The log path is derived from the id, so every session has one; later code dereferences it.
    session.log_path = "/dados/logs/sessions/" + session.id;
    return session;
  }

  static Session ended(Session session, std::int64_t second) {
    // The end carries half a second of nanoseconds, so stored fractions are exercised.
    session.ended_at = session_time(time::Instant{1'704'067'200 + second, 500'000'000});
    // Only code and status are set; exit_signal and error keep whatever the session had.
    session.exit_code = 0;
    session.status = session_status::exited;
    return session;
  }

  // Inserted, and ended unless `open`.
  Session record(std::uint64_t game, std::int64_t second, bool open = false) {
    Session session = running(game, second);
    EXPECT_TRUE(insert_session(*store_, session));
    if (open) return session;
    session = ended(std::move(session), second + 1);
    EXPECT_TRUE(persist_end(*store_, session));
    return session;
  }

  void execute(const std::string& sql) {
    auto connection = store_->connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql));
  }

  std::vector<Session> history_of(std::uint64_t game) {
    auto sessions = history(*store_, game_id(game));
    EXPECT_TRUE(sessions) << sessions.error();
    // A failed read has already failed the test; the empty vector only keeps callers going.
    return sessions.value_or(std::vector<Session>{});
  }

  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
};

TEST_F(PlaySessions, AnEndedSessionReadsBackAsItWasWritten) {
  EXPECT_TRUE(history_of(1).empty());
  Session session = running(1, 10);
  ASSERT_TRUE(insert_session(*store_, session));
  // Before any end the row reads back equal to the running session, NULL end columns included.
  EXPECT_EQ(history_of(1), std::vector<Session>{session});

  // A hand-written time with a fraction, stored and read back as text.
  session.ended_at = "2024-01-01T00:01:00.25+00:00";
  session.exit_signal = 9;
  session.status = session_status::failed;
  session.error = session_exit_signal(9);
  ASSERT_TRUE(persist_end(*store_, session));
  EXPECT_EQ(history_of(1), std::vector<Session>{session});

  // The whole end is written again, NULLs over the earlier error included.
  session = ended(session, 70);
  // ended() sets no signal or error, so they are cleared by hand to test NULLs overwriting them.
  session.exit_signal.reset();
  session.error.reset();
  ASSERT_TRUE(persist_end(*store_, session));
  EXPECT_EQ(history_of(1), std::vector<Session>{session});

  // Never inserted: persist_end succeeds without creating a row, and game 1 still has one.
  Session nowhere = ended(running(1, 99), 100);
  EXPECT_TRUE(persist_end(*store_, nowhere));
  EXPECT_EQ(history_of(1).size(), 1u);
}

TEST_F(PlaySessions, HistoryIsTheNewestHundredOfTheGameOnly) {
  // Written in one transaction: 150 separate commits would only time the disk.
  std::vector<Session> game_one;
  {
    auto connection = store_->connect();
    ASSERT_TRUE(connection);
    auto written =
        sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Result<void> {
          // A direct insert, because insert_session cannot write ended_at or exit_code.
          auto insert = TRY(connection->prepare(
              "INSERT INTO "
              "play_sessions(id,game_id,profile_id,started_at,ended_at,exit_code,status,log_path,purpose) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
          auto add = [&](const Session& session) -> Result<void> {
            TRY(insert.bind_all(session.id, session.game_id, session.profile_id, session.started_at,
                                session.ended_at, session.exit_code, session.status,
                                session.log_path->string(), session.purpose));
            TRY(insert.run());
            // Reset lets the same prepared statement be bound again for the next row.
            return insert.reset();
          };
          // Shuffled start times, so the order comes from the query.
          for (int i = 0; i < 150; ++i) game_one.push_back(ended(running(1, (i * 37) % 150 * 10), 2000));
          for (const Session& session : game_one) TRY(add(session));
          // A row of game 2 and a configuration row, neither of which may appear in game 1's
          // history.
          TRY(add(ended(running(2, 5), 6)));
          return add(ended(running(0, 7), 8));
        });
    ASSERT_TRUE(written) << written.error();
  }
  // The expected list is built like the query: descending started_at, then the first 100.
  std::sort(game_one.begin(), game_one.end(),
            [](const Session& a, const Session& b) { return a.started_at > b.started_at; });
  game_one.resize(100);
  EXPECT_EQ(history_of(1), game_one);
  const auto other = history_of(2);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].game_id, game_id(2));
}

TEST_F(PlaySessions, OneOpenRowPerGameUntilStartUpClosesIt) {
  Session first = record(1, 10, /*open=*/true);
  Session done = record(2, 5);
  // A second open row for game 1 is refused as DATABASE_ERROR.
  auto second = insert_session(*store_, running(1, 20));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), errors::database());
  // A configuration session has no game to collide on.
  record(0, 30, /*open=*/true);
  record(0, 31, /*open=*/true);

  // This closes game 1's open row and both configuration rows.
  ASSERT_TRUE(mark_interrupted_sessions(*store_));
  // With the old row closed, game 1 can open a new one.
  EXPECT_TRUE(insert_session(*store_, running(1, 20)));

  const auto sessions = history_of(1);
  ASSERT_EQ(sessions.size(), 2u);
  // Newest first: the new row started at 20 comes before the interrupted one started at 10.
  const Session& interrupted = sessions[1];
  EXPECT_EQ(interrupted.id, first.id);
  EXPECT_EQ(interrupted.status, session_status::interrupted);
  ASSERT_TRUE(interrupted.ended_at);
  // Interruption sets only end time and status; code, signal and error stay NULL.
  EXPECT_FALSE(interrupted.exit_code || interrupted.exit_signal || interrupted.error);
  EXPECT_EQ(history_of(2), std::vector<Session>{done});

  auto connection = store_->connect();
  ASSERT_TRUE(connection);
  // Three interrupted rows (game 1 plus two configuration) share one ended_at, since one timestamp
  // is bound.
  auto open = connection->prepare(
      "SELECT COUNT(*), COUNT(DISTINCT ended_at) FROM play_sessions WHERE status='interrupted'");
  ASSERT_TRUE(open && *open->step());
  EXPECT_EQ(*open->int64(0), 3);
  EXPECT_EQ(*open->int64(1), 1);
}

TEST_F(PlaySessions, RowsTheCatalogCannotHoldAreRefused) {
  // Game 9 is not in the snapshot, so the insert fails.
  auto unknown_game = insert_session(*store_, running(9, 10));
  ASSERT_FALSE(unknown_game);
  EXPECT_EQ(unknown_game.error(), errors::database());
  // A game purpose with no game_id is refused as well.
  Session mismatched = running(0, 10);
  mismatched.purpose = session_purpose::game;
  EXPECT_FALSE(insert_session(*store_, mismatched));
}

TEST_F(PlaySessions, ALogPathThatIsNotUtf8IsStoredWithReplacementCharacters) {
  Session session = running(1, 10);
  // Two bytes that are not valid UTF-8 inside an otherwise plain path.
  session.log_path = std::filesystem::path("/dados/\xff\xfe/logs");
  ASSERT_TRUE(insert_session(*store_, session));
  const auto sessions = history_of(1);
  ASSERT_EQ(sessions.size(), 1u);
  // Each of the two bytes comes back as U+FFFD, the rest of the path unchanged.
  EXPECT_EQ(sessions[0].log_path, std::filesystem::path("/dados/\xEF\xBF\xBD\xEF\xBF\xBD/logs"));
}

TEST_F(PlaySessions, AnUnreadableRowFailsTheWholeHistory) {
  // An intact row first, so the failure can only come from the broken one.
  record(1, 10);
  Session broken = record(1, 20);
  // JSON that is not an error, JSON with a wrong shape, and text that is not JSON: all three fail
  // the list.
  for (std::string_view value : {"'{}'", "'{\"code\":1,\"message\":\"m\"}'", "'nada'"}) {
    SCOPED_TRACE(value);
    execute("UPDATE play_sessions SET error_json=" + std::string(value) + " WHERE id='" + broken.id + "'");
    auto sessions = history(*store_, game_id(1));
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error(), errors::database());
  }
  // With the error cleared, an exit code outside int32 still fails the history.
  execute("UPDATE play_sessions SET error_json=NULL, exit_code=4294967296 WHERE id='" + broken.id + "'");
  EXPECT_FALSE(history(*store_, game_id(1)));
}

TEST(RecordStatus, TurnsWaitStatusesIntoTheSessionsEnd) {
  // A prior error, to check which cases keep it and which replace it.
  const LauncherError earlier = LauncherError::make("SESSION_FORCED", "Antes.");
  struct Case {
    int status;
    bool requested;
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> exit_signal;
    std::string_view state;
    std::optional<LauncherError> error;
  };
  for (const auto& [status, requested, exit_code, exit_signal, state, error] : std::initializer_list<Case>{
           {0x0000, false, 0, std::nullopt, session_status::exited, earlier},
           {0x0100, false, 1, std::nullopt, session_status::exited, earlier},
           {0xFF00, true, 255, std::nullopt, session_status::stopped, earlier},
           {0x0009, false, std::nullopt, 9, session_status::failed, session_exit_signal(9)},
           {0x000F, true, std::nullopt, 15, session_status::stopped, earlier},
           {0x137F, false, std::nullopt, std::nullopt, session_status::exited, earlier},
       }) {
    SCOPED_TRACE(status);
    Session session;
    // Seeded values that each case must overwrite or keep; ended_at must survive every case.
    session.exit_code = 77;
    session.exit_signal = 77;
    session.ended_at = "2024-01-01T00:00:00+00:00";
    session.error = earlier;
    record_status(session, status, requested);
    EXPECT_EQ(session.exit_code, exit_code);
    EXPECT_EQ(session.exit_signal, exit_signal);
    EXPECT_EQ(session.status, state);
    EXPECT_EQ(session.error, error);
    EXPECT_EQ(session.ended_at, "2024-01-01T00:00:00+00:00");
  }
  // The signal number is spliced into the fixed message.
  EXPECT_EQ(
      session_exit_signal(9).message,
      "O emulador encerrou inesperadamente (sinal 9). Consulte os logs da sessão antes de tentar novamente.");
}

}  // namespace
}  // namespace launcher
