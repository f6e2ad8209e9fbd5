#include "src/catalog_commands.hpp"

#include "catalog/sync.hpp"
#include "src/app_state.hpp"

namespace launcher {

Result<SyncResult> catalog_sync(AppState& app) {
  auto operation = TRY(app.operation());
  // Waiting behind a running synchronisation is not work yet: a shutdown that
  // begins meanwhile ends the wait, and the command with it.
  auto synchronising = app.catalog_sync_lock.lock(app.closing_token());
  if (!synchronising) return fail(app_closing());
  auto api = TRY(app.access_manager.connection());
  return sync_catalog_for(app.catalog_store, api);
}

}  // namespace launcher
