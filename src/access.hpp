// The catalog server's address and the access token the user connected. The
// token is never kept in memory between operations: it lives in the
// credential vault, one item per server address.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/api.hpp"
#include "catalog/credential_store.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// What the user interface is told about access to the catalog.
struct AccessState {
  std::string api_url;
  bool credential_saved = false;
  bool requires_credential = true;

  // {"apiUrl", "credentialSaved", "requiresCredential"}, in that order.
  json::Value to_json() const;

  friend bool operator==(const AccessState&, const AccessState&) = default;
};

// Owner of the server address and of the token saved for it. One lock
// serialises every operation that reads, checks, writes or deletes the token,
// so concurrent connects run one after the other and the last to finish wins.
// Lock order: a command's operations gate slot first, then (catalog
// synchronisation only) the synchronisation lock, then this lock; it is never
// held while waiting for either of the others.
class AccessManager {
 public:
  // For the server at `address` (checked as the catalog client checks it, so
  // INVALID_API_URL and the like end start-up): its canonical address keys
  // the vault, and a credential is required unless it runs on this machine.
  // `options` apply to every client the manager builds (tests shorten the
  // time-outs or trust their own CA).
  static Result<AccessManager> create(std::string_view address, std::shared_ptr<CredentialStore> store,
                                      CatalogClientOptions options = {});

  // `api_url` is the server's canonical base address (no trailing "/"); the
  // credential is required unless the server runs on this machine. The store
  // is shared with whoever else needs the vault.
  AccessManager(std::string api_url, bool requires_credential, std::shared_ptr<CredentialStore> store,
                CatalogClientOptions options = {});

  AccessManager(AccessManager&&) noexcept = default;
  AccessManager& operator=(AccessManager&&) noexcept = default;

  const std::string& api_url() const noexcept { return api_url_; }
  // The vault account of the server: see credential_account().
  const std::string& account() const noexcept { return account_; }
  bool requires_credential() const noexcept { return requires_credential_; }

  // Whether a token is saved; its form is not checked here, so a damaged
  // saved token still reports as saved (and fails where it is used).
  Result<AccessState> state();
  // Deletes the saved token; succeeds when none was saved.
  Result<AccessState> disconnect();
  // A client carrying the saved token (none when nothing is saved). The lock
  // is held only while the token is read; nothing is sent. A saved token of
  // the wrong form is INVALID_ACCESS_TOKEN.
  Result<CatalogApi> connection();
  // Checks `token` (exactly as given) with the server and saves it only once
  // the server confirmed a valid private credential; any failure leaves the
  // token saved before in place. The lock is held across the whole check, so
  // concurrent connects run one after the other.
  Result<AccessState> connect(std::string_view token);

 private:
  // The one way to the vault: runs `operation(store, account)` with the
  // manager's own copies of both, as blocking work. A task that does not come
  // back with a result (it threw) is CREDENTIAL_STORE_UNAVAILABLE.
  template <class Operation>
  auto vault(Operation&& operation) const {
    return rt::run_blocking([store = store_, account = account_,
                             &operation] { return operation(*store, std::string_view(account)); },
                            credential_store_unavailable());
  }

  Result<std::optional<std::string>> read_token() const;
  AccessState report(bool credential_saved) const;

  std::string api_url_;
  std::string account_;
  std::shared_ptr<CredentialStore> store_;
  // Held across the whole of an operation (for a connect, across the
  // server's check too); behind a pointer so the manager can be moved into
  // the application state once it is built.
  std::unique_ptr<std::mutex> lock_;
  bool requires_credential_;
  CatalogClientOptions options_;
};

// Command bodies of the access commands, run inside the operations gate
// (`inside` is the caller's slot) for their whole run.
Result<AccessState> access_state(AppState& app, const rt::OperationGate::ReadGuard& inside);
Result<AccessState> access_disconnect(AppState& app, const rt::OperationGate::ReadGuard& inside);
// `token` is the command's "token" argument; the router refuses a missing or
// non-string one before calling this.
Result<AccessState> access_connect(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                   std::string token);

}  // namespace launcher
