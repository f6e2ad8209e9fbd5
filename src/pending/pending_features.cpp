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
  if (app.closing.load(std::memory_order_acquire) == kAppClosed) handle.exit(0);
}

Result<void> drain_operations(AppState& app) {
  app.package_control.send(DownloadControl::cancel);
  app.update_manager->cancel();
  // Nothing but a stop of the wait can end it, and nothing here asks for one.
  if (!app.operations.write()) return fail(feature_not_available());
  return {};
}

}  // namespace pending
}  // namespace launcher
