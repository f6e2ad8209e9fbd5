// Command bodies of the self-update. The work is the update manager's; these
// add the gate (for check and download, by the router), the closing flag and
// what follows an installation.
#pragma once

#include <memory>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/semver.hpp"
#include "update/update_manager.hpp"
#include "update/update_state.hpp"

namespace launcher {

struct AppState;
class AppHandle;

// The running application's update manager: `plugins` as the build
// configured them (their "updater" entry is the update channel), the
// executable as recorded now, the main thread of `handle` (none without).
std::unique_ptr<UpdateManager> application_update_manager(json::Value plugins, semver::Version version,
                                                          AppHandle* handle,
                                                          UpdateManagerOptions options = {});

// Answered on the calling thread; never waits for running update work.
UpdateState update_state(AppState& app);
// Both run inside the operations gate.
Result<UpdateState> update_check(AppState& app, const rt::OperationGate::ReadGuard& inside);
Result<UpdateState> update_download(AppState& app, const rt::OperationGate::ReadGuard& inside);
// Takes no gate, so it works during a shutdown or an installation, where it
// returns the state unchanged.
UpdateState update_cancel(AppState& app);
// Claims the closing flag through the update manager (UPDATE_BUSY,
// UPDATE_NOT_READY, APP_CLOSING change nothing), drains running work, then
// replaces the install folder as blocking work. Once the flag was claimed it
// ends closed whatever happens; a failure is published as `restartRequired`
// and returned. Success means the application is relaunching and nothing is
// to be answered.
Result<void> update_install(AppState& app, AppHandle& handle);

}  // namespace launcher
