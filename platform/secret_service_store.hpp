// The credential vault of the Linux desktop: the freedesktop Secret Service
// (GNOME Keyring, KWallet), reached over the session bus through libsecret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/credential_store.hpp"

namespace launcher::platform {

// The schema name libsecret records on every item (the "xdg:schema"
// attribute); items are matched by it too.
inline constexpr const char* kSecretSchemaName = "br.com.morvax.launcher.Credential";

// One Secret Service item per account, carrying the service name and the
// account as its attributes and the token as its secret, in the user's
// default collection. The vault holds no data of its own. Anything the
// service cannot do (no session bus, no service, a locked collection whose
// unlock prompt cannot be shown, a refused call, a secret that is not UTF-8)
// is CREDENTIAL_STORE_UNAVAILABLE; the token is never kept anywhere else.
class NativeVault final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::string_view token) override;
  Result<void> remove(std::string_view account) override;
};

}  // namespace launcher::platform
