/*
 * Implements the library commands as thin calls into the catalog store. The queries and
 * favorite_set run as blocking work on a copy of the store captured by value, while catalog_sync
 * runs on the calling thread under the synchronisation lock. Only favorite_set and catalog_sync
 * take the caller's gate slot.
 */
#include "src/catalog_commands.hpp"

#include "catalog/sync.hpp"
#include "src/app_state.hpp"

namespace launcher {

Result<SyncResult> catalog_sync(AppState& app, const OperationGuard&) {
  // Waiting behind a running synchronisation is not work yet: a shutdown that
  // begins meanwhile ends the wait, and the command with it.
  auto synchronising = app.catalog_sync_lock.lock(app.closing_token());
  // A failed lock means closing_token() was stopped while waiting; the guard in `synchronising`
  // lives until return, covering the connection and the whole synchronisation.
  if (!synchronising) return fail(app_closing());
  // An access error such as a damaged saved token returns here before any request, and the lock is
  // released on leaving scope.
  auto api = TRY(app.access_manager.connection());
  return sync_catalog_for(app.catalog_store, api);
}

Result<void> favorite_set(AppState& app, const OperationGuard&, std::string id, bool favorite) {
  // Store copied and id moved into the capture, so the blocking work holds no reference into
  // AppState.
  return AppState::local(
      [store = app.catalog_store, id = std::move(id), favorite] { return store.set_favorite(id, favorite); });
}

Result<std::vector<ConsoleSummary>> catalog_consoles(AppState& app) {
  return AppState::local([store = app.catalog_store] { return store.list_consoles(); });
}

Result<LibraryGame> catalog_game(AppState& app, std::string id) {
  return AppState::local([store = app.catalog_store, id = std::move(id)] { return store.get_game(id); });
}

Result<GamePage> catalog_query(AppState& app, CatalogQuery query) {
  return AppState::local(
      [store = app.catalog_store, query = std::move(query)] { return store.query_games(query); });
}

Result<CatalogState> catalog_state(AppState& app) {
  return AppState::local([store = app.catalog_store] { return store.state(); });
}

}  // namespace launcher
