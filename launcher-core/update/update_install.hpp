// An update's installation from start to relaunch, in the one order that
// keeps running work safe: take the verified package and claim the closing
// flag, drain running work, replace the install folder on the blocking pool,
// close the flag, then relaunch, or publish restartRequired with the error.
// The installation command is this call with the application as its host.
#pragma once

#include <functional>

#include "support/error.hpp"
#include "update/update_manager.hpp"

namespace launcher {

// What an installation needs of the application around it.
class UpdateInstallHost : public ClosingFlag {
 public:
  // Cancels package and update work, waits for every command inside the
  // operations gate, stops downloads and sessions; SHUTDOWN_FAILED with the
  // messages of what did not stop.
  virtual Result<void> drain_operations() = 0;
  // Runs `work` on the blocking pool and waits for it; LOCAL_TASK_FAILED when
  // it fails to return.
  virtual Result<void> run_blocking(std::function<Result<void>()> work) = 0;
  // Stores closed in the closing flag.
  virtual void mark_closed() = 0;
  // Ends the process and starts the installed executable (the path recorded
  // at start-up) again.
  virtual void relaunch() = 0;
};

// UPDATE_BUSY, UPDATE_NOT_READY or APP_CLOSING with nothing changed; after
// the claim, UPDATE_SHUTDOWN_FAILED (the drain's message appended),
// UPDATE_INSTALL_FAILED or LOCAL_TASK_FAILED with the flag closed and
// restartRequired published. On success it relaunches and returns only when
// the host's relaunch does (a test's host).
Result<void> install_update_with(UpdateManager& manager, UpdateInstallHost& host);

}  // namespace launcher
