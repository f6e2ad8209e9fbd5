/*
 * Tests the access manager against an in-memory vault, a fake catalog server reached over HTTP,
 * the command router and, when one is running, the desktop's Secret Service. The plain fixtures
 * build a manager for a remote address that requires a credential. AccessConnectTest instead
 * builds one with create() against a local test server, so there requiresCredential is false. The
 * store's hook lets a case make vault calls fail or throw, or record how many gate slots are held
 * while the vault is reached. Cases clear the hook again so that later cases see a working vault.
 */
#include "src/access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>

#include "catalog/access_token.hpp"
#include "platform/secret_service_store.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/secret_service.hpp"
#include "testing/session_bed.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRemote = "https://catalogo.example.test";

// Builds a token of the form the manager accepts, since connection() carries token_of('s') below.
// Each fill character gives a distinct token that the fake server can accept or deny on its own.
std::string token_of(char fill) {
  return std::string(access_token_prefix()) + std::string(kAccessTokenLength - 4, fill);
}

class AccessManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  // Constructed directly, so create()'s address check is skipped; the remote address is given with
  // requires_credential true.
  AccessManager manager_{std::string(kRemote), true, store_};
};

TEST_F(AccessManagerTest, StateAndDisconnectFollowTheVault) {
  // The vault account is derived from the canonical address, so two managers for the same server
  // share one item.
  EXPECT_EQ(manager_.account(), credential_account(kRemote));
  auto empty = manager_.state();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (AccessState{std::string(kRemote), false, true}));

  // A token under another server's account must not count for this manager, and the disconnect
  // below must leave it in place.
  ASSERT_TRUE(store_->write(credential_account("https://outro.example.test"), "token-de-outro-servidor"));
  EXPECT_FALSE(manager_.state()->credential_saved) << "a token saved for another server does not count";

  // The form is checked where the token is used, not here.
  ASSERT_TRUE(store_->write(manager_.account(), "isto não é um token"));
  auto saved = manager_.state();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (AccessState{std::string(kRemote), true, true}));

  // A disconnect deletes only this server's item; the other server's token is checked to survive
  // it.
  auto disconnected = manager_.disconnect();
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(*disconnected, (AccessState{std::string(kRemote), false, true}));
  EXPECT_EQ(store_->saved(manager_.account()), std::nullopt);
  EXPECT_TRUE(store_->saved(credential_account("https://outro.example.test")));

  // With nothing saved, a second disconnect still succeeds and reports no credential.
  auto again = manager_.disconnect();
  ASSERT_TRUE(again) << "disconnecting with nothing saved succeeds";
  EXPECT_FALSE(again->credential_saved);
}

TEST_F(AccessManagerTest, VaultFailuresBecomeTheStoreErrorAndChangeNothing) {
  // Seeded first, so each failing case can show that a failed disconnect removed nothing.
  ASSERT_TRUE(store_->write(manager_.account(), "token-salvo"));
  struct Case {
    std::string name;
    testing::MemoryCredentialStore::Hook hook;
  };
  // There are two ways a vault call can fail: the store returns the unavailable error, or the
  // blocking task throws. The manager's vault() maps a throw to that same error.
  for (const auto& c : std::initializer_list<Case>{
           {"the vault refuses", []() -> Result<void> { return fail(credential_store_unavailable()); }},
           {"the blocking task throws", []() -> Result<void> { throw std::runtime_error("sem cofre"); }},
       }) {
    SCOPED_TRACE(c.name);
    store_->set_hook(c.hook);
    using Operation = Result<AccessState> (AccessManager::*)();
    // Both operations share the same expectations through a member-function pointer.
    for (Operation operation : {&AccessManager::state, &AccessManager::disconnect}) {
      auto result = (manager_.*operation)();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), credential_store_unavailable());
    }
    // The hook is cleared before the token is read back, so the check sees the real saved item.
    store_->set_hook(nullptr);
    EXPECT_EQ(store_->saved(manager_.account()), "token-salvo");
  }
}

TEST(AccessManagerCreate, KeysTheVaultByTheCanonicalAddress) {
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  struct Case {
    std::string_view address;
    std::string_view api_url;
    bool requires_credential;
  };
  for (auto c : std::initializer_list<Case>{
           {"https://catalogo.example.test", "https://catalogo.example.test", true},
           {"https://catalogo.example.test/", "https://catalogo.example.test", true},
           {"https://catalogo.example.test/v1//", "https://catalogo.example.test/v1", true},
           {"http://127.0.0.1:47800/", "http://127.0.0.1:47800", false},
           {"https://localhost", "https://localhost", false},
       }) {
    SCOPED_TRACE(c.address);
    auto manager = AccessManager::create(c.address, store);
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_EQ(manager->api_url(), c.api_url);
    EXPECT_EQ(manager->account(), credential_account(c.api_url));
    EXPECT_EQ(manager->requires_credential(), c.requires_credential);
  }
  // Plain http to a remote host is refused with INVALID_API_URL, while the loopback http address
  // above was accepted.
  auto refused = AccessManager::create("http://catalogo.example.test", store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_API_URL");
  // calls() counts vault accesses; it is still zero after every create above, refused or not.
  EXPECT_EQ(store->calls(), 0) << "building the manager never touches the vault";
}

TEST_F(AccessManagerTest, ConnectionCarriesTheSavedToken) {
  // With nothing saved, the client has no token but still targets the canonical address.
  auto tokenless = manager_.connection();
  ASSERT_TRUE(tokenless) << tokenless.error();
  EXPECT_FALSE(tokenless->has_token());
  EXPECT_EQ(tokenless->canonical_base_url(), kRemote);

  ASSERT_TRUE(store_->write(manager_.account(), token_of('s')));
  auto with_token = manager_.connection();
  ASSERT_TRUE(with_token) << with_token.error();
  ASSERT_TRUE(with_token->has_token());

  // A trailing space gives the saved token the wrong form: connection() refuses it, while state()
  // still counts it as saved.
  ASSERT_TRUE(store_->write(manager_.account(), token_of('s') + " "));
  auto damaged = manager_.connection();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), invalid_access_token());
  EXPECT_TRUE(manager_.state()->credential_saved) << "the state still reports the damaged token as saved";

  // A vault failure during the token read surfaces as the store error, not as a tokenless client.
  store_->set_hook([]() -> Result<void> { return fail(credential_store_unavailable()); });
  auto locked = manager_.connection();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), credential_store_unavailable());
}

class AccessConnectTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
  // The test server runs on this machine, which is why the expected states below have
  // requiresCredential false.
  AccessManager manager_ = AccessManager::create(server_.url("/"), store_).value();
  const std::string good_ = token_of('g');
  // earlier_ is re-saved before every failing case, to show that a failed connect keeps it.
  const std::string earlier_ = token_of('e');
};

TEST_F(AccessConnectTest, SavesATokenOnlyOnceTheServerConfirmedIt) {
  fake_.accept_token(good_);
  auto connected = manager_.connect(good_);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(*connected, (AccessState{manager_.api_url(), true, false}));
  EXPECT_EQ(store_->saved(manager_.account()), good_);
  // The check sent the token exactly as given, as a bearer credential.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer " + good_);

  auto api = manager_.connection();
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->has_token());
}

TEST_F(AccessConnectTest, AFailedConnectKeepsTheEarlierToken) {
  // Only token_of('d') is denied outright. Any other token the fake has not accepted is unknown to
  // it, which gives access_required.
  fake_.deny_token(token_of('d'));
  fake_.set_open(true);
  struct Case {
    std::string name;
    std::string token;
    std::function<void()> arrange;
    LauncherError error;
    bool sends;
  };
  // `sends` records whether the check reached the server. The malformed token is refused before
  // any request is made. The vault case fails only after the server accepted the token.
  for (const auto& c : std::initializer_list<Case>{
           {"refused by the server", token_of('d'), [] {}, access_denied(), true},
           {"unknown to the server", token_of('u'), [] {}, access_required(), true},
           {"malformed", " " + good_, [] {}, invalid_access_token(), false},
           {"answered as local although a token was sent", good_,
            [&] {
              // The access endpoint is scripted to answer local mode. A connect that sent a token
              // treats that answer as an invalid response.
              fake_.script("/api/access",
                           {{200, {{"Content-Type", "application/json"}}, R"({"mode":"local"})"}});
            },
            invalid_response(), true},
           {"the vault cannot write", good_,
            [&] {
              fake_.accept_token(good_);
              // A connect reaches the vault only to write.
              store_->set_hook([]() -> Result<void> { return fail(credential_store_unavailable()); });
            },
            credential_store_unavailable(), true},
       }) {
    SCOPED_TRACE(c.name);
    // Re-saved every round, so each case starts from the same vault content.
    ASSERT_TRUE(store_->write(manager_.account(), earlier_));
    c.arrange();
    const std::size_t requests_before = server_.request_count();
    auto result = manager_.connect(c.token);
    // The hook is cleared right after the call, so the next case starts with a working vault.
    store_->set_hook(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server_.request_count() > requests_before, c.sends);
    // Whatever failed, the token saved before is still the saved one.
    EXPECT_EQ(store_->saved(manager_.account()), earlier_);
  }
}

TEST_F(AccessConnectTest, ConcurrentConnectsRunOneAfterTheOther) {
  const std::string first = token_of('1');
  const std::string second = token_of('2');
  fake_.accept_token(first);
  fake_.accept_token(second);
  std::atomic<int> in_flight = 0;
  std::atomic<int> most_in_flight = 0;
  std::atomic<bool> stall_first = true;
  // A separate server counts the requests in flight and keeps the peak. The first request to
  // arrive is stalled until release().
  testing::HttpServer server([&](testing::Exchange& exchange) {
    const int now = ++in_flight;
    if (now > most_in_flight) most_in_flight = now;
    if (stall_first.exchange(false)) exchange.stall();
    fake_.serve(exchange);
    --in_flight;
  });
  AccessManager manager = AccessManager::create(server.url("/"), store_).value();

  std::jthread first_connect([&] { EXPECT_TRUE(manager.connect(first)); });
  // Waits until the first connect's check is held at the server, so that connect owns the
  // manager's lock before the second one starts.
  ASSERT_TRUE(server.wait_for_stalled(1));
  std::jthread second_connect([&] { EXPECT_TRUE(manager.connect(second)); });
  // The second connect waits on the manager's lock, so its check never
  // reaches the server while the first one is held there.
  EXPECT_FALSE(server.wait_for_requests(2, 300ms));
  // Releasing lets the first connect finish; only then can the second take the lock and send its
  // own check.
  server.release();
  first_connect.join();
  second_connect.join();
  // A peak of one means the two checks never overlapped at the server.
  EXPECT_EQ(most_in_flight, 1);
  EXPECT_EQ(store_->saved(manager.account()), second) << "the connect that finished last wins";
}

TEST(AccessState, WritesItsKeysInOrder) {
  // to_json keeps apiUrl, credentialSaved, requiresCredential in that order, which the exact text
  // comparison depends on.
  auto text = json::write(AccessState{"http://127.0.0.1:9000", true, false}.to_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"apiUrl":"http://127.0.0.1:9000","credentialSaved":true,"requiresCredential":false})");
}

class AccessCommandsTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir_;
  // The application state is built around a manager for the remote address and the shared
  // in-memory store.
  AppState app_ =
      testing::app_state(dir_.path(), {.access = AccessManager(std::string(kRemote), true, store_)});
  testing::RecordingAppHandle handle_;
  CommandRouter router_{app_, handle_};
};

TEST_F(AccessCommandsTest, HoldTheGateWhileTheyRunAndGiveItBackOnEveryPath) {
  for (bool vault_fails : {false, true}) {
    for (std::string_view command : {"access_state", "access_disconnect"}) {
      SCOPED_TRACE(std::string(command) + (vault_fails ? ", vault fails" : ", vault works"));
      std::uint32_t slots_during_call = 0;
      // The hook records the gate's reader count from inside the vault call, that is, while the
      // command body runs.
      store_->set_hook([&, vault_fails]() -> Result<void> {
        slots_during_call = app_.operations.readers();
        if (vault_fails) return fail(credential_store_unavailable());
        return {};
      });
      const CommandReply answer = router_.call(command);
      if (vault_fails) {
        EXPECT_EQ(testing::error_of(answer), credential_store_unavailable());
      } else {
        EXPECT_EQ(testing::value_of(answer)["credentialSaved"], false);
      }
      // Exactly one slot was held during the vault call and none after it, whether the vault
      // worked or failed.
      EXPECT_EQ(slots_during_call, 1u);
      EXPECT_EQ(app_.operations.readers(), 0u);
    }
  }
}

TEST_F(AccessCommandsTest, AreRefusedOnceClosingAndTouchNothing) {
  ASSERT_TRUE(store_->write(app_.access_manager.account(), "token-salvo"));
  const int calls_before = store_->calls();
  // Once closing has been claimed, both commands are refused with app_closing.
  ASSERT_TRUE(app_.claim_closing());
  for (std::string_view command : {"access_state", "access_disconnect"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(testing::error_of(router_.call(command)), app_closing());
  }
  // The refusal happens before the vault: neither the call count nor the saved token changes.
  EXPECT_EQ(store_->calls(), calls_before) << "a refused command never reaches the vault";
  EXPECT_EQ(store_->saved(app_.access_manager.account()), "token-salvo");
}

TEST(AccessConnectCommand, HoldsTheGateAndIsRefusedOnceClosing) {
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  testing::FakeCatalogServer fake;
  const std::string token = token_of('c');
  fake.accept_token(token);
  std::atomic<std::uint32_t> slots_during_check = 0;
  std::atomic<AppState*> app_seen = nullptr;
  testing::HttpServer server([&](testing::Exchange& exchange) {
    // app_seen stays null until the app exists, so the handler reads a reader count only once the
    // router can run commands.
    if (AppState* app = app_seen.load(); app != nullptr) slots_during_check = app->operations.readers();
    fake.serve(exchange);
  });
  testing::TempDir dir;
  AppState app =
      testing::app_state(dir.path(), {.access = AccessManager::create(server.url("/"), store).value()});
  testing::RecordingAppHandle handle;
  CommandRouter router(app, handle);
  app_seen = &app;
  // Builds the command arguments, an object with only a "token" string.
  auto with_token = [](const std::string& value) {
    json::Value args = json::Value::object();
    args["token"] = value;
    return args;
  };

  const json::Value connected = testing::value_of(router.call("access_connect", with_token(token)));
  EXPECT_EQ(connected["credentialSaved"], true);
  // One slot was held while the server checked the token, and none after the command returned.
  EXPECT_EQ(slots_during_check, 1u);
  EXPECT_EQ(app.operations.readers(), 0u);

  // token_of('x') was never accepted by the fake, so the connect fails at the server.
  const CommandReply refused_by_server = router.call("access_connect", with_token(token_of('x')));
  EXPECT_EQ(refused_by_server.kind, CommandReply::Kind::error);
  EXPECT_EQ(app.operations.readers(), 0u) << "the slot is given back on failure too";

  ASSERT_TRUE(app.claim_closing());
  const std::size_t requests = server.request_count();
  const int vault_calls = store->calls();
  // After closing, a connect neither sends a request nor touches the vault; both counts are
  // unchanged.
  EXPECT_EQ(testing::error_of(router.call("access_connect", with_token(token))), app_closing());
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(store->calls(), vault_calls);
}

// The manager over the real Secret Service, run by testing/with-secret-service.sh.
TEST(AccessSecretService, StateFollowsTheRealVault) {
  // Skipped unless the Secret Service started by the script is present, so plain runs still pass.
  if (!testing::secret_service_provided())
    GTEST_SKIP() << "needs the Secret Service that testing/with-secret-service.sh starts";
  auto vault = std::make_shared<platform::NativeVault>();
  AccessManager manager(std::string(kRemote), true, vault);
  EXPECT_FALSE(manager.state().value().credential_saved);
  ASSERT_TRUE(vault->write(manager.account(), "token-no-cofre"));
  EXPECT_TRUE(manager.state().value().credential_saved);
  EXPECT_FALSE(manager.disconnect().value().credential_saved);
  // Reading the item straight from the native vault after the disconnect finds nothing.
  EXPECT_EQ(vault->read(manager.account()).value(), std::nullopt);
}

}  // namespace
}  // namespace launcher
