/*
 * Builds the error for an unreachable credential vault and names a server's vault account after
 * the SHA-256 hex digest of its canonical base address.
 */
#include "catalog/credential_store.hpp"

#include "support/digest.hpp"

namespace launcher {

LauncherError credential_store_unavailable() {
  return LauncherError::make(
      "CREDENTIAL_STORE_UNAVAILABLE",
      "Não foi possível acessar o cofre de credenciais. Desbloqueie o cofre do sistema e "
      "tente novamente; se o erro persistir, reinicie o Launcher.");
}

std::string credential_account(std::string_view canonical_base_url) {
  // No normalisation happens here, so callers must pass the canonical form.
  return sha256_hex(canonical_base_url);
}

}  // namespace launcher
