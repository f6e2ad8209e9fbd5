// Command bodies of the local library: the console list, one game, a page of
// games, the catalog's state, the favourite mark, and the synchronisation
// with the catalog server. The store work runs as the command's blocking
// work on its own copy of the store.
#pragma once

#include <string>
#include <vector>

#include "records/model.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// Run inside the operations gate (`inside` is the caller's slot). Takes the
// synchronisation lock, so a second synchronisation waits for the first and
// sees the revision it stored; a shutdown that begins while it waits ends it
// with "APP_CLOSING". Then gets a client with the saved token and
// synchronises. The lock is held for the whole run, network included, and
// given back on every path.
Result<SyncResult> catalog_sync(AppState& app, const rt::OperationGate::ReadGuard& inside);

// Run inside the operations gate. The id is not checked: one that names no
// catalog game is GAME_NOT_FOUND and writes nothing.
Result<void> favorite_set(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string id,
                          bool favorite);

// The queries: no gate, so they keep answering while a shutdown drains.
Result<std::vector<ConsoleSummary>> catalog_consoles(AppState& app);
Result<LibraryGame> catalog_game(AppState& app, std::string id);
// INVALID_QUERY for a request outside the store's ranges.
Result<GamePage> catalog_query(AppState& app, CatalogQuery query);
Result<CatalogState> catalog_state(AppState& app);

}  // namespace launcher
