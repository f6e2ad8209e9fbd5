/*
 * Drives sync_catalog_for end to end against a local HTTP server backed by a fake catalog. The
 * tests cover the revision round trip through If-None-Match, the platform query for each build
 * target, and refused answers that must leave the store untouched. They also cover the no-token
 * guard for remote servers, an unreadable store, time-outs and cut bodies, and the 32 MiB answer
 * limit. SyncTest pairs a temporary store with a fake that serves catalog_a_. Single tests switch
 * the fake's catalog or script one answer; two standalone tests build their own store and server.
 */
#include "catalog/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>

#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::CatalogAnswer;

// The Content-Type that the scripted JSON answers carry.
const std::string kJson = "application/json";

// Members are built in declaration order: dir_ exists before store_ opens a file in it, and fake_
// exists before server_ takes its handler.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.set_open(true);
    // Every test starts with catalog_a_ on offer.
    fake_.set_catalog(catalog_a_);
  }

  CatalogApi api(CatalogClientOptions options = {}) const {
    // Created without a token, which the local server allows, unlike the remote address in
    // ARemoteServerIsNeverAskedWithoutAToken.
    return CatalogApi::create(server_.url("/"), std::nullopt, std::move(options)).value();
  }

  // mac_arm64 by default, so the request carries a platform parameter.
  Result<SyncResult> sync(HostTarget target = HostTarget::mac_arm64) const {
    return sync_catalog_for(store_, api(), target);
  }

  // Reads the store directly, to compare with what sync returned.
  CatalogState stored() const { return store_.state().value(); }

  testing::TempDir dir_;
  CatalogStore store_ = CatalogStore::open(dir_.path() / "library.sqlite").value();
  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
  // Two games against catalog_b_'s one, with different revisions, so switching between them is
  // always a change.
  const CatalogSnapshot catalog_a_ =
      testing::make_snapshot({testing::make_game(testing::game_id(1), "Olá, Mundo!", "snes", 1000),
                              testing::make_game(testing::game_id(2), "Ação Total", "psx")},
                             testing::all_consoles(), 'a');
  const CatalogSnapshot catalog_b_ = testing::make_snapshot(
      {testing::make_game(testing::game_id(3), "Coração Valente", "n64")}, testing::all_consoles(), 'b');
};

// Three rounds. The first applies catalog_a_ with no If-None-Match. The second sends its quoted
// revision and comes back unchanged. The third applies catalog_b_ and deactivates the games it no
// longer lists.
TEST_F(SyncTest, AppliesANewRevisionAndAsksWithTheStoredOne) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->state.revision, catalog_a_.revision);
  EXPECT_EQ(first->state.total, 2u);
  ASSERT_TRUE(first->state.synced_at);
  // Whole seconds with a Z suffix and no fraction.
  EXPECT_TRUE(std::regex_match(*first->state.synced_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *first->state.synced_at;
  // The returned state must equal a fresh read of the store.
  EXPECT_EQ(first->state, stored());
  EXPECT_EQ(server_.requests().back().header("If-None-Match"), std::nullopt)
      << "nothing stored, nothing to match";

  // The server still offers catalog_a_, so this round must report no change.
  auto unchanged = sync();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->state, first->state) << "a 304 keeps the stored state, its sync time included";
  EXPECT_EQ(server_.requests().back().header("If-None-Match"), "\"" + catalog_a_.revision + "\"");

  fake_.set_catalog(catalog_b_);
  auto replaced = sync();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->changed);
  EXPECT_EQ(replaced->state.revision, catalog_b_.revision);
  EXPECT_EQ(replaced->state.total, 1u);
  EXPECT_EQ(replaced->state, stored());
  // Replacing the catalog keeps unlisted games as inactive rows rather than deleting them:
  // get_game(1) still succeeds.
  EXPECT_TRUE(store_.get_game(testing::game_id(3)).value().game.active);
  EXPECT_FALSE(store_.get_game(testing::game_id(1)).value().game.active)
      << "games no longer listed go inactive";
}

// Each build target maps to its platform string, and unsupported sends no query string at all.
// Every request asks for JSON through Accept.
TEST_F(SyncTest, SendsThePlatformOfTheBuildTarget) {
  struct Case {
    HostTarget target;
    std::string_view request_target;
  };
  for (auto c : std::initializer_list<Case>{
           {HostTarget::mac_arm64, "/api/catalog?platform=macos-aarch64"},
           {HostTarget::mac_x64, "/api/catalog?platform=macos-x86_64"},
           {HostTarget::windows_x64, "/api/catalog?platform=windows-x86_64"},
           {HostTarget::unsupported, "/api/catalog"},
       }) {
    SCOPED_TRACE(c.request_target);
    ASSERT_TRUE(sync(c.target));
    const auto request = server_.requests().back();
    EXPECT_EQ(request.target, c.request_target);
    EXPECT_EQ(request.header("Accept"), "application/json");
  }
}

// Forces a full 200 carrying the already stored revision. Sync must report no change and keep the
// stored state, synced_at included.
TEST_F(SyncTest, TheStoredRevisionInA200ChangesNothing) {
  const CatalogState before = sync().value().state;
  fake_.script("/api/catalog",
               {{200, {{"Content-Type", kJson}}, testing::json_text(testing::snapshot_json(catalog_a_))}});
  auto again = sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->state, before);
  EXPECT_EQ(stored(), before);
}

// A 304 answers with the stored state, whose counts follow a write to the
// games made outside a snapshot (another writer, an older build).
TEST_F(SyncTest, A304CountsWhatAnotherWriterChanged) {
  ASSERT_TRUE(sync());
  {
    // A direct write that bypasses the snapshot path. The connection ends at the closing brace,
    // before the next sync.
    auto db = store_.connect();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE catalog_games SET active=0 WHERE id='" + testing::game_id(1) + "'"));
  }
  auto unchanged = sync();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->state.revision, catalog_a_.revision);
  // Two games minus the deactivated one: the state returned with a 304 is counted from the store,
  // not kept from the last apply.
  EXPECT_EQ(unchanged->state.total, 1u);
  EXPECT_EQ(unchanged->state.with_source_url, 1u);
  EXPECT_EQ(unchanged->state, stored());
}

// A 304 to a request sent without If-None-Match cannot mean unchanged. Sync reports
// SYNC_HTTP_ERROR with the status in its message and stores no revision.
TEST_F(SyncTest, A304WithoutAStoredRevisionIsAnError) {
  fake_.script("/api/catalog", {{304, {}, ""}});
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sync_http_error(304));
  EXPECT_EQ(result.error().message, "O catálogo respondeu com HTTP 304. A biblioteca local foi preservada.");
  EXPECT_EQ(stored().revision, std::nullopt);
}

// After a good first sync, each bad answer must fail with its own error and leave the store
// exactly as before. A valid catalog_b_ answer with an unusual Content-Type is then accepted.
TEST_F(SyncTest, AnswersThatAreNotAValidCatalogChangeNothing) {
  const CatalogState before = sync().value().state;
  const std::string text_b = testing::json_text(testing::snapshot_json(catalog_b_));
  // The same catalog with a wrong game_count: well-formed JSON that fails validation, giving
  // INVALID_SNAPSHOT rather than INVALID_DATA.
  CatalogSnapshot miscounted = catalog_b_;
  miscounted.game_count = 7;
  struct Case {
    std::string name;
    CatalogAnswer answer;
    LauncherError error;
  };
  // Covers parse failures, a validation failure, Content-Type refusals, other statuses including a
  // redirect that is not followed, and access errors.
  for (const auto& c : std::initializer_list<Case>{
           {"malformed JSON",
            {200, {{"Content-Type", kJson}}, text_b.substr(0, text_b.size() / 2)},
            errors::invalid_data()},
           {"trailing garbage", {200, {{"Content-Type", kJson}}, text_b + " x"}, errors::invalid_data()},
           {"unknown key",
            {200, {{"Content-Type", kJson}}, text_b.substr(0, text_b.size() - 1) + R"(,"x":1})"},
            errors::invalid_data()},
           {"fails validation",
            {200, {{"Content-Type", kJson}}, testing::json_text(testing::snapshot_json(miscounted))},
            invalid_snapshot()},
           {"text/plain", {200, {{"Content-Type", "text/plain"}}, text_b}, invalid_content_type()},
           {"no content type", {200, {}, text_b}, invalid_content_type()},
           {"unreadable content type",
            {200, {{"Content-Type", "application/json\x01"}}, text_b},
            invalid_content_type()},
           {"server error", {500, {{"Content-Type", kJson}}, text_b}, sync_http_error(500)},
           {"redirect", {302, {{"Location", "/api/outro"}}, ""}, sync_http_error(302)},
           {"401", {401, {}, ""}, access_required()},
           {"403", {403, {}, ""}, access_denied()},
       }) {
    SCOPED_TRACE(c.name);
    // Scripts the next answer for the path, so each case gets exactly its own response.
    fake_.script("/api/catalog", {c.answer});
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(stored(), before);
    // Game 3 exists only in catalog_b_, so its absence shows nothing of the refused answer was
    // written.
    EXPECT_FALSE(store_.get_game(testing::game_id(3))) << "nothing of the refused catalog was written";
  }

  // The type is matched regardless of letter case, spaces before ";" and parameters, so this
  // answer must apply.
  fake_.script("/api/catalog", {{200, {{"Content-Type", "Application/JSON ; charset=utf-8"}}, text_b}});
  auto accepted = sync();
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->state.revision, catalog_b_.revision);
}

// A remote https address with no token fails with ACCESS_REQUIRED before any request is sent, and
// no revision is stored.
TEST_F(SyncTest, ARemoteServerIsNeverAskedWithoutAToken) {
  auto remote = CatalogApi::create("https://catalogo.example.test", std::nullopt).value();
  auto result = sync_catalog_for(store_, remote, HostTarget::mac_arm64);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), access_required());
  EXPECT_EQ(stored().revision, std::nullopt);
}

// A directory in place of the database file makes the first state read fail with the database
// error. The request is built by then, but the server counts none.
TEST_F(SyncTest, AStoreThatCannotBeReadEndsItBeforeAnyRequest) {
  std::filesystem::remove(dir_.path() / "library.sqlite");
  std::filesystem::create_directory(dir_.path() / "library.sqlite");
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), errors::database());
  EXPECT_EQ(server_.request_count(), 0u);
}

// A server that never answers, combined with a 300 ms total time-out, must give SYNC_TIMEOUT. Its
// message is fixed text that names 30 seconds whatever the time-out was. A body cut after a few
// bytes of a promised 100000 must give SYNC_CONNECTION.
TEST(SyncTransport, MapsTimeOutsAndCutAnswers) {
  testing::TempDir dir;
  const CatalogStore store = CatalogStore::open(dir.path() / "library.sqlite").value();

  testing::HttpServer stalling([](testing::Exchange& exchange) { exchange.stall(); });
  CatalogClientOptions quick;
  quick.total_timeout = 300ms;
  auto timed_out = sync_catalog_for(store, CatalogApi::create(stalling.url("/"), std::nullopt, quick).value(),
                                    HostTarget::mac_x64);
  // Lets the stalled handler return, so the server can shut down.
  stalling.release();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "SYNC_TIMEOUT");
  EXPECT_EQ(timed_out.error().message,
            "A sincronização demorou mais de 30 segundos. Sua biblioteca local foi preservada.");

  testing::HttpServer cutting([](testing::Exchange& exchange) {
    exchange.begin(200, {{"Content-Type", "application/json"}}, 100000);
    exchange.write("{\"schemaVersion\":1,");
    exchange.cut();
  });
  auto cut = sync_catalog_for(store, CatalogApi::create(cutting.url("/"), std::nullopt).value(),
                              HostTarget::mac_x64);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "SYNC_CONNECTION");
  // No stored revision shows that the cut answer applied nothing.
  EXPECT_EQ(store.state().value().revision, std::nullopt);
}

// Answers of a chosen size, streamed in 1 MiB chunks.
TEST(SyncSizeLimit, RefusesMoreThan32MiBWithoutReadingItAll) {
  testing::TempDir dir;
  const CatalogStore store = CatalogStore::open(dir.path() / "library.sqlite").value();
  const CatalogSnapshot snapshot =
      testing::make_snapshot({testing::make_game(testing::game_id(1), "Pelé Futebol", "nes")});
  std::string exact = testing::json_text(testing::snapshot_json(snapshot));
  // Padded with spaces to exactly kCatalogAnswerLimit bytes. Whitespace after the JSON is
  // accepted, unlike the trailing " x" case above.
  exact.resize(kCatalogAnswerLimit, ' ');

  enum class Shape { declared_over, streamed_over, endless, exact };
  // Atomic because the handler runs on the server's thread while the test thread switches shapes.
  std::atomic<Shape> shape = Shape::declared_over;
  testing::HttpServer server([&](testing::Exchange& exchange) {
    const testing::Fields json{{"Content-Type", "application/json"}};
    switch (shape.load()) {
      case Shape::declared_over:
        // The headers promise too much; a client that waited for the body
        // would hang here until the test releases the server.
        exchange.begin(200, json, kCatalogAnswerLimit + 1);
        exchange.stall();
        return;
      case Shape::streamed_over:
      case Shape::endless: {
        // No declared length, so only the bytes actually read can reveal the size.
        exchange.begin(200, json, std::nullopt);
        const std::string chunk(1024 * 1024, ' ');
        std::uint64_t sent = 0;
        // One byte past the limit: 32 MiB + 1 = 33554433 bytes, sent as 32 full 1 MiB chunks and a
        // 1-byte tail.
        const std::uint64_t total = kCatalogAnswerLimit + 1;
        // endless writes until a write fails, which ends the handler once the client stops
        // reading.
        while (shape.load() == Shape::endless || sent < total) {
          const std::size_t size = shape.load() == Shape::endless
                                       ? chunk.size()
                                       : std::min<std::uint64_t>(chunk.size(), total - sent);
          if (!exchange.write(std::string_view(chunk).substr(0, size))) return;
          sent += size;
        }
        return;
      }
      case Shape::exact:
        exchange.respond(200, json, exact);
        return;
    }
  });
  auto api = CatalogApi::create(server.url("/"), std::nullopt).value();

  // Each over-limit shape must end in CATALOG_TOO_LARGE with no revision stored.
  for (Shape over : {Shape::declared_over, Shape::streamed_over, Shape::endless}) {
    SCOPED_TRACE(static_cast<int>(over));
    shape = over;
    auto result = sync_catalog_for(store, api, HostTarget::unsupported);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), catalog_too_large());
    EXPECT_EQ(store.state().value().revision, std::nullopt);
  }
  // Unblocks the stalled declared_over handler before the final request.
  server.release();

  // An answer of exactly kCatalogAnswerLimit bytes is within the limit and must apply as a change.
  shape = Shape::exact;
  auto exactly = sync_catalog_for(store, api, HostTarget::unsupported);
  ASSERT_TRUE(exactly) << exactly.error();
  EXPECT_TRUE(exactly->changed);
  EXPECT_EQ(exactly->state.revision, snapshot.revision);
}

}  // namespace
}  // namespace launcher
