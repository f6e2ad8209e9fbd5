/*
 * Tests the library commands end to end. The synchronisation runs against a fake catalog server
 * behind a local HTTP server, and the queries and the favourite mark go through the command
 * router. The sync fixture saves a valid token in an in-memory vault and can stall the first
 * request. That stall holds one synchronisation inside the lock while a second waits or a shutdown
 * begins. The server handler also records how many gate slots were held when a request arrived.
 */
#include "src/catalog_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "catalog/access_token.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

class CatalogSyncCommandTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the account comes from the constructed access manager;
  // the token is registered with the fake server and saved where catalog_sync will read it.
  void SetUp() override {
    fake_.accept_token(token_);
    fake_.set_catalog(catalog_);
    ASSERT_TRUE(vault_->write(app_.access_manager.account(), token_));
  }

  // Lets the first request wait at the server until the test releases it.
  void stall_first_request() { stall_next_ = true; }

  const std::string token_ = std::string(access_token_prefix()) + std::string(kAccessTokenLength - 4, 't');
  const CatalogSnapshot catalog_ =
      testing::make_snapshot({testing::make_game(testing::game_id(1), "São Jorge e o Dragão", "gba", 2048)},
                             testing::all_consoles(), 'c');
  std::shared_ptr<testing::MemoryCredentialStore> vault_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::FakeCatalogServer fake_;
  std::atomic<bool> stall_next_ = false;
  std::atomic<std::uint32_t> gate_slots_seen_ = 0;
  std::atomic<AppState*> app_seen_ = nullptr;
  // Runs on the server's thread; gate_slots_seen_ is recorded only once a test sets app_seen_, and
  // exchange(false) stalls exactly one request.
  testing::HttpServer server_{[this](testing::Exchange& exchange) {
    if (AppState* app = app_seen_.load(); app != nullptr) gate_slots_seen_ = app->operations.readers();
    if (stall_next_.exchange(false)) exchange.stall();
    fake_.serve(exchange);
  }};
  testing::TempDir dir_;
  // Declared last because it needs server_.url and vault_ already constructed.
  AppState app_ =
      testing::app_state(dir_.path(), {.access = AccessManager::create(server_.url("/"), vault_).value()});
};

// The body as the router runs it: inside a slot of the gate.
Result<SyncResult> sync_inside_gate(AppState& app) {
  // When operation() refuses, TRY returns APP_CLOSING without calling catalog_sync; the guard is
  // dropped on return, giving the slot back.
  auto inside = TRY(app.operation());
  return catalog_sync(app, inside);
}

TEST_F(CatalogSyncCommandTest, SyncsWithTheSavedTokenInsideTheGate) {
  app_seen_ = &app_;
  auto result = sync_inside_gate(app_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(result->state.revision, catalog_.revision);
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer " + token_);
  // The server saw one read slot, the one sync_inside_gate held, so the network request ran inside
  // the gate.
  EXPECT_EQ(gate_slots_seen_, 1u);
  EXPECT_EQ(app_.operations.readers(), 0u);
  EXPECT_FALSE(app_.catalog_sync_lock.locked()) << "the synchronisation lock is given back";
}

TEST_F(CatalogSyncCommandTest, ADamagedSavedTokenEndsItBeforeAnyRequest) {
  // Overwrites the good token from SetUp; the failure comes before any request, and both the slot
  // and the lock are given back.
  ASSERT_TRUE(vault_->write(app_.access_manager.account(), token_ + "="));
  auto result = sync_inside_gate(app_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), invalid_access_token());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(app_.operations.readers(), 0u);
  EXPECT_FALSE(app_.catalog_sync_lock.locked());
}

TEST_F(CatalogSyncCommandTest, IsRefusedOnceClosingAndTouchesNothing) {
  testing::RecordingAppHandle handle;
  // Goes through the router, which enters the gate first, so the refusal comes before the vault or
  // the server is touched: their counts stay put and the store keeps no revision.
  CommandRouter router(app_, handle);
  ASSERT_TRUE(app_.claim_closing());
  const int vault_calls = vault_->calls();
  EXPECT_EQ(testing::error_of(router.call("catalog_sync")), app_closing());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(vault_->calls(), vault_calls);
  EXPECT_EQ(app_.catalog_store.state().value().revision, std::nullopt);
}

TEST_F(CatalogSyncCommandTest, ASecondSyncWaitsAndAsksWithTheRevisionTheFirstStored) {
  stall_first_request();
  Result<SyncResult> first = fail(LauncherError{});
  Result<SyncResult> second = fail(LauncherError{});
  std::jthread first_sync([&] { first = sync_inside_gate(app_); });
  // Waits until the first request is stalled, so the first sync holds the lock before the second
  // starts.
  ASSERT_TRUE(server_.wait_for_stalled(1));
  std::jthread second_sync([&] { second = sync_inside_gate(app_); });
  // No second request within 300ms shows the second sync blocked on the lock.
  EXPECT_FALSE(server_.wait_for_requests(2, 300ms)) << "the second waits on the synchronisation lock";
  server_.release();
  first_sync.join();
  second_sync.join();

  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->changed);
  // The second sync sends the revision the first stored in If-None-Match, finds nothing changed,
  // and reports the same state.
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(server_.requests().back().header("If-None-Match"), "\"" + catalog_.revision + "\"");
  EXPECT_EQ(second->state, first->state);
}

// The first synchronisation holds the lock while its answer is stalled; a
// second one waits behind it. A shutdown that begins meanwhile ends the wait
// at once, not after the first synchronisation has finished.
TEST_F(CatalogSyncCommandTest, AShutdownEndsTheWaitOfASecondSyncButNotTheFirst) {
  stall_first_request();
  std::optional<Result<SyncResult>> first;
  std::optional<Result<SyncResult>> second;
  std::atomic<bool> second_done = false;
  std::jthread first_sync([&] { first.emplace(sync_inside_gate(app_)); });
  ASSERT_TRUE(server_.wait_for_stalled(1));
  std::jthread second_sync([&] {
    second.emplace(sync_inside_gate(app_));
    second_done = true;
  });
  // Two slots held means the second sync has entered the gate and is waiting on the lock, not on
  // operation().
  ASSERT_TRUE(testing::eventually([&] { return app_.operations.readers() == 2; }));
  EXPECT_FALSE(server_.wait_for_requests(2, 100ms)) << "the second waits on the synchronisation lock";

  // claim_closing stops closing_token(), which ends the second sync's lock wait; the stalled first
  // keeps running until release.
  ASSERT_TRUE(app_.claim_closing());
  EXPECT_TRUE(testing::eventually([&] { return second_done.load(); }, 10s)) << "the second still waits";
  EXPECT_EQ(server_.stalled(), 1u) << "the first is still running";
  server_.release();
  first_sync.join();
  second_sync.join();

  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(*first) << first->error();
  EXPECT_TRUE((*first)->changed);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), app_closing());
  // Only the first sync ever reached the server.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(app_.operations.readers(), 0u);
  EXPECT_FALSE(app_.catalog_sync_lock.locked());
}

class LibraryCommandsTest : public ::testing::Test {
 protected:
  json::Value args(std::string_view text) { return json::parse_strict(text).value(); }
  json::Value favorite(const std::string& id, bool mark) {
    json::Value out = json::Value::object();
    out["id"] = id;
    out["favorite"] = mark;
    return out;
  }
  // Counts rows of the favorites table directly, to show that a refused mark wrote nothing.
  std::size_t favorite_rows() {
    auto connection = app_.catalog_store.connect().value();
    auto count = connection.prepare("SELECT COUNT(*) FROM favorites").value();
    EXPECT_TRUE(count.step().value());
    return count.integer<std::size_t>(0).value();
  }

  testing::TempDir dir_;
  AppState app_ = testing::app_state(dir_.path());
  testing::RecordingAppHandle handle_;
  // Commands go through the router, so arguments are parsed from JSON as the page sends them.
  CommandRouter router_{app_, handle_};
};

TEST_F(LibraryCommandsTest, AnswerFromANeverSynchronisedLibrary) {
  // A never-synchronised store answers null revision and syncedAt and zero counts.
  EXPECT_EQ(router_.call("catalog_state").body,
            R"({"revision":null,"syncedAt":null,"total":0,"withSourceUrl":0})");
  EXPECT_EQ(testing::value_of(router_.call("catalog_consoles")), json::Value::array());
  EXPECT_EQ(testing::error_of(router_.call("catalog_game", args(R"({"id":"qualquer"})"))).code,
            "GAME_NOT_FOUND");
}

TEST_F(LibraryCommandsTest, ReadAndMarkTheSynchronisedLibrary) {
  const std::string kept = testing::game_id(1);
  const std::string dropped = testing::game_id(2);
  // Two snapshots: the second leaves out `dropped`, which the store keeps but answers as inactive.
  ASSERT_TRUE(app_.catalog_store.apply_snapshot(
      testing::make_snapshot(
          {testing::make_game(kept, "Fica", "gba", 10), testing::make_game(dropped, "Sai", "gba", 20)}),
      "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(app_.catalog_store.apply_snapshot(
      testing::make_snapshot({testing::make_game(kept, "Fica", "gba", 10)}, testing::all_consoles(), 'e'),
      "2024-02-01T00:00:00Z"));

  const json::Value consoles = testing::value_of(router_.call("catalog_consoles"));
  // Counted after the second snapshot, which passes testing::all_consoles().
  ASSERT_EQ(consoles.size(), 20u);
  EXPECT_EQ(consoles[0]["slug"], "3ds") << "slug order";

  const json::Value gone =
      testing::value_of(router_.call("catalog_game", args(R"({"id":")" + dropped + R"("})")));
  EXPECT_EQ(gone["name"], "Sai");
  EXPECT_EQ(gone["active"], false) << "a game the catalog dropped still answers";

  // Setting the same mark twice succeeds both times; the row count below stays one.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(testing::value_of(router_.call("favorite_set", favorite(kept, true))), nullptr) << round;
  EXPECT_EQ(testing::value_of(router_.call("catalog_game", args(R"({"id":")" + kept + R"("})")))["favorite"],
            true);
  EXPECT_EQ(testing::error_of(router_.call("favorite_set", favorite("inventado", true))).code,
            "GAME_NOT_FOUND");
  EXPECT_EQ(favorite_rows(), 1u) << "a made-up id creates no row";

  const json::Value page = testing::value_of(
      router_.call("catalog_query", args(R"({"query":{"favoritesOnly":true,"page":1,"pageSize":10}})")));
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["id"], kept);
  // Page sizes 0 and 101 fall outside the store's ranges and are refused.
  for (std::string_view size : {"0", "101"}) {
    SCOPED_TRACE(size);
    const CommandReply refused =
        router_.call("catalog_query", args(R"({"query":{"page":1,"pageSize":)" + std::string(size) + "}}"));
    EXPECT_EQ(testing::error_of(refused).code, "INVALID_QUERY");
  }
  const json::Value state = testing::value_of(router_.call("catalog_state"));
  EXPECT_EQ(state["total"], 1);
  // syncedAt is the timestamp passed with the last applied snapshot.
  EXPECT_EQ(state["syncedAt"], "2024-02-01T00:00:00Z");
}

}  // namespace
}  // namespace launcher
