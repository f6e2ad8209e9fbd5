// Command body of the catalog synchronisation.
#pragma once

#include "records/model.hpp"
#include "support/error.hpp"

namespace launcher {

struct AppState;

// Enters the operations gate ("APP_CLOSING" once shutdown has begun), then
// takes the synchronisation lock, so a second synchronisation waits for the
// first and sees the revision it stored; a shutdown that begins while it waits
// ends it with "APP_CLOSING". Then gets a client with the saved token and
// synchronises. Both are held for the whole run, network included, and given
// back on every path.
Result<SyncResult> catalog_sync(AppState& app);

}  // namespace launcher
