/*
 * Tracks which catalog service the launcher uses and whether a token for it is saved.
 * AccessManager keeps the canonical URL, the credential account derived from it and a mutex held
 * around each read and write of the credential store here; the free functions forward the app's
 * requests to its manager.
 */
#include "src/access.hpp"

#include "src/app_state.hpp"

namespace launcher {

json::Value AccessState::to_json() const {
  json::Value out = json::Value::object();
  out["apiUrl"] = api_url;
  out["credentialSaved"] = credential_saved;
  out["requiresCredential"] = requires_credential;
  return out;
}

Result<AccessManager> AccessManager::create(std::string_view address, std::shared_ptr<CredentialStore> store,
                                            CatalogClientOptions options) {
  // A client without a token is built only to learn the canonical URL and whether the service is
  // local; only a service that is not local requires a credential.
  auto api = TRY(CatalogApi::create(address, std::nullopt, options));
  return AccessManager(api.canonical_base_url(), !api.local(), std::move(store), std::move(options));
}

// The mutex sits behind a pointer because std::mutex cannot be moved, and create returns the
// manager by value.
AccessManager::AccessManager(std::string api_url, bool requires_credential,
                             std::shared_ptr<CredentialStore> store, CatalogClientOptions options)
    : api_url_(std::move(api_url)),
      account_(credential_account(api_url_)),
      store_(std::move(store)),
      lock_(std::make_unique<std::mutex>()),
      requires_credential_(requires_credential),
      options_(std::move(options)) {}

Result<std::optional<std::string>> AccessManager::read_token() const {
  return vault([](CredentialStore& store, std::string_view account) { return store.read(account); });
}

AccessState AccessManager::report(bool credential_saved) const {
  return AccessState{api_url_, credential_saved, requires_credential_};
}

Result<AccessState> AccessManager::state() {
  std::lock_guard hold(*lock_);
  auto token = TRY(read_token());
  return report(token.has_value());
}

Result<AccessState> AccessManager::disconnect() {
  std::lock_guard hold(*lock_);
  TRY(vault([](CredentialStore& store, std::string_view account) { return store.remove(account); }));
  return report(false);
}

Result<CatalogApi> AccessManager::connection() {
  std::optional<std::string> token;
  {
    std::lock_guard hold(*lock_);
    token = TRY(read_token());
  }
  return CatalogApi::create(api_url_, token, options_);
}

Result<AccessState> AccessManager::connect(std::string_view token) {
  std::lock_guard hold(*lock_);
  auto api = TRY(CatalogApi::create(api_url_, token, options_));
  // The token is written only after the service accepts it, so a rejected token leaves the store
  // as it was.
  TRY(api.verify_access());
  TRY(vault(
      [token](CredentialStore& store, std::string_view account) { return store.write(account, token); }));
  return report(true);
}

Result<AccessState> access_state(AppState& app, const OperationGuard&) {
  return app.access_manager.state();
}

Result<AccessState> access_disconnect(AppState& app, const OperationGuard&) {
  return app.access_manager.disconnect();
}

Result<AccessState> access_connect(AppState& app, const OperationGuard&, std::string token) {
  return app.access_manager.connect(token);
}

}  // namespace launcher
