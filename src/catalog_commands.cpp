#include "src/catalog_commands.hpp"

#include <mutex>

#include "catalog/sync.hpp"
#include "src/app_state.hpp"

namespace launcher {

Result<SyncResult> catalog_sync(AppState& app) {
  auto operation = TRY(app.operation());
  std::lock_guard synchronising(app.catalog_sync_lock);
  auto api = TRY(app.access_manager.connection());
  return sync_catalog_for(app.catalog_store, api);
}

}  // namespace launcher
