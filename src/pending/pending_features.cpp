/*
 * Provides the FEATURE_NOT_AVAILABLE error and the build's version, plus a shutdown request that
 * exits only when the closing state already reads kAppClosed.
 */
#include "src/pending/pending_features.hpp"

#include "host/app_handle.hpp"
#include "src/app_state.hpp"

namespace launcher {

LauncherError feature_not_available() {
  return LauncherError::make("FEATURE_NOT_AVAILABLE",
                             "Este recurso ainda não está disponível nesta versão do Launcher.");
}

std::string application_version() {
  return LAUNCHER_VERSION;
}

namespace pending {
void request_shutdown(AppState& app, AppHandle& handle) {
  // Any other closing value leaves the request without effect.
  if (app.closing.load(std::memory_order_acquire) == kAppClosed) handle.exit(0);
}

}  // namespace pending
}  // namespace launcher
