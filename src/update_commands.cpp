#include "src/update_commands.hpp"

#include "host/app_handle.hpp"
#include "src/app_state.hpp"
#include "src/pending/pending_features.hpp"

namespace launcher {

UpdateState update_state(AppState& app) {
  return app.update_manager->state();
}

Result<UpdateState> update_check(AppState& app, const OperationGuard&) {
  return app.update_manager->check();
}

Result<UpdateState> update_download(AppState& app, const OperationGuard&) {
  return app.update_manager->download();
}

UpdateState update_cancel(AppState& app) {
  return app.update_manager->cancel();
}

Result<void> update_install(AppState& app, AppHandle& handle) {
  auto verified = TRY(app.update_manager->begin_install([&app] { return app.claim_closing(); }));
  auto installed = pending::install_verified_update(app, handle, std::move(verified));
  // Closed before the relaunch, so the exit it asks for goes through.
  app.mark_closed();
  if (!installed) {
    app.update_manager->installation_failed(installed.error());
    return fail(installed.error());
  }
  handle.relaunch();
  return {};
}

}  // namespace launcher
