#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace launcher::platform {

namespace {

constexpr const char* kItemLabel = "Launcher: credencial de acesso ao catálogo";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Owns the error a libsecret call may leave behind. Its text is dropped on
// purpose: it names nothing the user can act on beyond what the one error
// message already says.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// Matching the schema name as well means an item another program made with
// the same two attributes is never read or removed.
const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

// D-Bus strings must be UTF-8 without NUL; libsecret would only warn and
// give up on anything else.
bool is_bus_text(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

Result<ServicePtr> open_service() {
  CallError error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (error || service == nullptr) {
    if (service != nullptr) g_object_unref(service);
    return fail(credential_store_unavailable());
  }
  return ServicePtr(service);
}

Result<AttributesPtr> attributes_for(std::string_view account) {
  if (!is_bus_text(account)) return fail(credential_store_unavailable());
  const std::string service(kCredentialService);
  const std::string account_text(account);
  GHashTable* table = secret_attributes_build(&schema(), "service", service.c_str(), "account",
                                              account_text.c_str(), nullptr);
  if (table == nullptr) return fail(credential_store_unavailable());
  return AttributesPtr(table);
}

}  // namespace

Result<std::optional<std::string>> NativeVault::read(std::string_view account) {
  auto attributes = TRY(attributes_for(account));
  auto service = TRY(open_service());
  CallError error;
  ValuePtr value(
      secret_service_lookup_sync(service.get(), &schema(), attributes.get(), nullptr, error.out()));
  if (error) return fail(credential_store_unavailable());
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!is_bus_text(std::string_view(bytes, length))) return fail(credential_store_unavailable());
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void> NativeVault::write(std::string_view account, std::string_view token) {
  if (!is_bus_text(token)) return fail(credential_store_unavailable());
  auto attributes = TRY(attributes_for(account));
  auto service = TRY(open_service());
  // The service replaces an item of the same collection with the same
  // attributes, so a second write leaves one item with the new token.
  ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  CallError error;
  gboolean stored =
      secret_service_store_sync(service.get(), &schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                kItemLabel, value.get(), nullptr, error.out());
  if (error || !stored) return fail(credential_store_unavailable());
  return {};
}

Result<void> NativeVault::remove(std::string_view account) {
  auto attributes = TRY(attributes_for(account));
  auto service = TRY(open_service());
  CallError error;
  // FALSE without an error means nothing matched, which is success here.
  secret_service_clear_sync(service.get(), &schema(), attributes.get(), nullptr, error.out());
  if (error) return fail(credential_store_unavailable());
  return {};
}

}  // namespace launcher::platform
