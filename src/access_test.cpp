#include "access.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "app_state.hpp"
#include "platform/secret_service_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/secret_service.hpp"

namespace launcher {
namespace {

constexpr std::string_view kRemote = "https://catalogo.example.test";

class AccessManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  AccessManager manager_{std::string(kRemote), true, store_};
};

TEST_F(AccessManagerTest, StateAndDisconnectFollowTheVault) {
  EXPECT_EQ(manager_.account(), credential_account(kRemote));
  auto empty = manager_.state();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (AccessState{std::string(kRemote), false, true}));

  ASSERT_TRUE(store_->write(credential_account("https://outro.example.test"), "token-de-outro-servidor"));
  EXPECT_FALSE(manager_.state()->credential_saved) << "a token saved for another server does not count";

  // The form is checked where the token is used, not here.
  ASSERT_TRUE(store_->write(manager_.account(), "isto não é um token"));
  auto saved = manager_.state();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (AccessState{std::string(kRemote), true, true}));

  auto disconnected = manager_.disconnect();
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(*disconnected, (AccessState{std::string(kRemote), false, true}));
  EXPECT_EQ(store_->saved(manager_.account()), std::nullopt);
  EXPECT_TRUE(store_->saved(credential_account("https://outro.example.test")));

  auto again = manager_.disconnect();
  ASSERT_TRUE(again) << "disconnecting with nothing saved succeeds";
  EXPECT_FALSE(again->credential_saved);
}

TEST_F(AccessManagerTest, VaultFailuresBecomeTheStoreErrorAndChangeNothing) {
  ASSERT_TRUE(store_->write(manager_.account(), "token-salvo"));
  struct Case {
    std::string name;
    testing::MemoryCredentialStore::Hook hook;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"the vault refuses", []() -> Result<void> { return fail(credential_store_unavailable()); }},
           {"the blocking task throws", []() -> Result<void> { throw std::runtime_error("sem cofre"); }},
       }) {
    SCOPED_TRACE(c.name);
    store_->set_hook(c.hook);
    using Operation = Result<AccessState> (AccessManager::*)();
    for (Operation operation : {&AccessManager::state, &AccessManager::disconnect}) {
      auto result = (manager_.*operation)();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), credential_store_unavailable());
    }
    store_->set_hook(nullptr);
    EXPECT_EQ(store_->saved(manager_.account()), "token-salvo");
  }
}

TEST(AccessState, WritesItsKeysInOrder) {
  auto text = json::write(AccessState{"http://127.0.0.1:9000", true, false}.to_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"apiUrl":"http://127.0.0.1:9000","credentialSaved":true,"requiresCredential":false})");
}

class AccessCommandsTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  AppState app_{AccessManager(std::string(kRemote), true, store_), "/tmp/launcher-data"};
};

TEST_F(AccessCommandsTest, HoldTheGateWhileTheyRunAndGiveItBackOnEveryPath) {
  using Body = Result<AccessState> (*)(AppState&);
  for (bool vault_fails : {false, true}) {
    for (Body body : {&access_state, &access_disconnect}) {
      SCOPED_TRACE(vault_fails ? "vault fails" : "vault works");
      std::uint32_t slots_during_call = 0;
      store_->set_hook([&, vault_fails]() -> Result<void> {
        slots_during_call = app_.operations.readers();
        if (vault_fails) return fail(credential_store_unavailable());
        return {};
      });
      auto result = body(app_);
      EXPECT_EQ(result.has_value(), !vault_fails);
      EXPECT_EQ(slots_during_call, 1u);
      EXPECT_EQ(app_.operations.readers(), 0u);
    }
  }
}

TEST_F(AccessCommandsTest, AreRefusedOnceClosingAndTouchNothing) {
  ASSERT_TRUE(store_->write(app_.access_manager.account(), "token-salvo"));
  const int calls_before = store_->calls();
  ASSERT_TRUE(app_.claim_closing());
  for (auto body : {&access_state, &access_disconnect}) {
    auto result = body(app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), app_closing());
  }
  EXPECT_EQ(store_->calls(), calls_before) << "a refused command never reaches the vault";
  EXPECT_EQ(store_->saved(app_.access_manager.account()), "token-salvo");
}

// The manager over the real Secret Service, run by testing/with-secret-service.sh.
TEST(AccessSecretService, StateFollowsTheRealVault) {
  if (!testing::secret_service_provided())
    GTEST_SKIP() << "needs the Secret Service that testing/with-secret-service.sh starts";
  auto vault = std::make_shared<platform::NativeVault>();
  AccessManager manager(std::string(kRemote), true, vault);
  EXPECT_FALSE(manager.state().value().credential_saved);
  ASSERT_TRUE(vault->write(manager.account(), "token-no-cofre"));
  EXPECT_TRUE(manager.state().value().credential_saved);
  EXPECT_FALSE(manager.disconnect().value().credential_saved);
  EXPECT_EQ(vault->read(manager.account()).value(), std::nullopt);
}

}  // namespace
}  // namespace launcher
