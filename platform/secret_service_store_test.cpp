/*
 * Runs NativeVault against a real Secret Service. The fixture tests run only when a service is
 * provided, while the last test runs only when none is, and it points the session bus at a path
 * that does not exist. items_of and store_raw call libsecret directly, so the tests can see every
 * item stored for an account and plant a secret the vault did not write. Each test removes what it
 * stored through the vault.
 */
#include "platform/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/secret_service.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::platform {
namespace {

using Attributes = std::map<std::string, std::string>;

// The items the service holds for one account, whatever made them, with all
// their attributes; read straight from the service, past the vault.
std::vector<Attributes> items_of(std::string_view account) {
  GError* error = nullptr;
  // No session is opened, since only attributes are read, never secrets.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  if (service == nullptr) return {};
  GHashTable* query = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(query, g_strdup("account"), g_strndup(account.data(), account.size()));
  // The schema is nullptr, so items match on the account alone, whatever schema made them;
  // SECRET_SEARCH_ALL returns every match, not just the first.
  GList* found = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  std::vector<Attributes> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    GHashTable* table = secret_item_get_attributes(SECRET_ITEM(node->data));
    Attributes attributes;
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value))
      attributes.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    // The returned table holds a reference of its own, released once it has been copied.
    g_hash_table_unref(table);
    items.push_back(std::move(attributes));
  }
  // Releases each item the search returned, then the list itself.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(service);
  return items;
}

// Stores raw bytes the way another client of the same schema could.
void store_raw(std::string_view account, std::string_view bytes) {
  SecretSchema schema{};
  schema.name = kSecretSchemaName;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // Raw bytes with a binary content type, so nothing checks them as text on the way in.
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  const std::string account_text(account);
  GError* error = nullptr;
  secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &error,
                                    "service", std::string(kCredentialService).c_str(), "account",
                                    account_text.c_str(), nullptr);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
  secret_value_unref(value);
}

std::optional<std::string> read_ok(NativeVault& vault, std::string_view account) {
  auto read = vault.read(account);
  // The message is built only when the check fails, so error() is called only on a failed read.
  EXPECT_TRUE(read) << read.error();
  // A failed read comes back as nullopt, but the failure above has already been recorded.
  return read ? *read : std::nullopt;
}

class SecretServiceVault : public ::testing::Test {
 protected:
  // Skipped unless a provided service is reachable; the vault's real bus is never touched by these
  // tests.
  void SetUp() override {
    if (!launcher::testing::secret_service_provided())
      GTEST_SKIP() << "needs the Secret Service that testing/with-secret-service.sh starts";
  }

  NativeVault vault_;
};

TEST_F(SecretServiceVault, WritesReadsReplacesAndDeletesOneItem) {
  const std::string account = credential_account("https://catalogo.example.test");
  EXPECT_EQ(read_ok(vault_, account), std::nullopt) << "nothing saved yet";

  ASSERT_TRUE(vault_.write(account, "primeiro-token"));
  EXPECT_EQ(read_ok(vault_, account), "primeiro-token");

  ASSERT_TRUE(vault_.write(account, "segundo-token"));
  EXPECT_EQ(read_ok(vault_, account), "segundo-token");
  auto items = items_of(account);
  // This depends on items_of finding every item for the account, not only the vault's own.
  ASSERT_EQ(items.size(), 1u) << "a second write replaces the item instead of adding one";
  EXPECT_EQ(items[0]["service"], kCredentialService);
  EXPECT_EQ(items[0]["account"], account);

  ASSERT_TRUE(vault_.remove(account));
  EXPECT_EQ(read_ok(vault_, account), std::nullopt);
  EXPECT_TRUE(items_of(account).empty());

  // A second remove finds nothing to clear and still reports success.
  EXPECT_TRUE(vault_.remove(account)) << "removing what is not there succeeds";
}

TEST_F(SecretServiceVault, AccountsAreKeptApart) {
  const std::string first = credential_account("https://um.example.test");
  const std::string second = credential_account("https://dois.example.test");
  ASSERT_TRUE(vault_.write(first, "token-um"));
  ASSERT_TRUE(vault_.write(second, "token-dois"));
  ASSERT_TRUE(vault_.remove(first));
  EXPECT_EQ(read_ok(vault_, first), std::nullopt);
  EXPECT_EQ(read_ok(vault_, second), "token-dois");
  // Removes the second account so that no item outlives the test.
  ASSERT_TRUE(vault_.remove(second));
}

TEST_F(SecretServiceVault, SecretsThatAreNotUtf8AreRefused) {
  const std::string account = credential_account("https://binario.example.test");
  store_raw(account, "\xff\xfe token");
  auto read = vault_.read(account);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), credential_store_unavailable());

  // The length of 8 keeps the embedded NUL in the view, so the token is not cut short there; the
  // vault refuses it.
  auto written = vault_.write(account, std::string_view("com\0nulo", 8));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), credential_store_unavailable());
  // Removal never reads the secret, so it clears the raw item even though reading it failed.
  ASSERT_TRUE(vault_.remove(account));
}

// Runs in the ordinary test run, where this process has not reached any bus
// yet: pointing it at a bus that does not exist must fail every operation.
TEST(NativeVault, WithoutASessionBusEverythingIsUnavailable) {
  if (launcher::testing::secret_service_provided()) GTEST_SKIP() << "a bus is provided in this run";
  const launcher::testing::TempDir folder("vault");
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "sem-barramento").string()).c_str(), 1);

  NativeVault vault;
  const std::string account = credential_account("https://catalogo.example.test");
  auto read = vault.read(account);
  auto written = vault.write(account, "token");
  auto removed = vault.remove(account);

  // The variable is restored before any ASSERT, because a failed ASSERT returns early and would
  // leave the bus address changed for the tests that follow.
  if (previous)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), credential_store_unavailable());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), credential_store_unavailable());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), credential_store_unavailable());
}

}  // namespace
}  // namespace launcher::platform
