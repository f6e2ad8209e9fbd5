// Where the catalog access token lives between operations: one secret per
// account under one fixed service name, kept by the operating system's
// credential vault. The core sees only this interface; the platform layer
// implements it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

// The service name every token item carries.
inline constexpr std::string_view kCredentialService = "br.com.morvax.launcher.catalog";

// Implementations hold no token of their own, are safe to call from any thread
// and may block (they talk to another process), so callers run them on
// blocking threads only. A failure of the vault itself is
// CREDENTIAL_STORE_UNAVAILABLE; there is no fallback to another place.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The token saved for `account`, or none when nothing is saved.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Saves `token` for `account`, replacing a token saved before.
  virtual Result<void> write(std::string_view account, std::string_view token) = 0;
  // Removes the token of `account`; removing what is not there succeeds.
  virtual Result<void> remove(std::string_view account) = 0;
};

// CREDENTIAL_STORE_UNAVAILABLE
LauncherError credential_store_unavailable();

// The account a server's token is saved under: the SHA-256 of the server's
// canonical base address (no trailing "/"), as 64 lower-case hex digits, so
// the item names the server without spelling out its address.
std::string credential_account(std::string_view canonical_base_url);

}  // namespace launcher
