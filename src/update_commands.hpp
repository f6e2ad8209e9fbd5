// Command bodies of the self-update. The work is the update manager's; these
// add the gate (for check and download, by the router), the closing flag and
// what follows an installation.
#pragma once

#include "src/pending/update_stand_in.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;
class AppHandle;

// Answered on the calling thread; never waits for running update work.
UpdateState update_state(AppState& app);
// Both run inside the operations gate.
Result<UpdateState> update_check(AppState& app, const rt::OperationGate::ReadGuard& inside);
Result<UpdateState> update_download(AppState& app, const rt::OperationGate::ReadGuard& inside);
// Takes no gate, so it works during a shutdown or an installation, where it
// returns the state unchanged.
UpdateState update_cancel(AppState& app);
// Claims the closing flag through the update manager (UPDATE_BUSY,
// UPDATE_NOT_READY, APP_CLOSING change nothing), then installs. Once the
// flag was claimed the flag ends closed whatever happens; a failure is
// published as `restartRequired` and returned. Success means the
// application is relaunching and nothing is to be answered.
Result<void> update_install(AppState& app, AppHandle& handle);

}  // namespace launcher
