// The self-update as the update commands and the drain use it: publish the
// state, check, download, cancel, and hand a verified package over to an
// installation.
#pragma once

#include <functional>
#include <memory>

#include "support/error.hpp"
#include "update/update_state.hpp"

namespace launcher {

// A downloaded and verified package, between the start of an installation
// and its end.
class VerifiedUpdate {
 public:
  virtual ~VerifiedUpdate() = default;
  // Replaces the installed application with the package. Blocks.
  virtual Result<void> install() = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;

  // A copy of the latest published state; never waits for running work.
  virtual UpdateState state() const = 0;
  // Each fails with UPDATE_BUSY while another check, download or
  // installation start holds the update work.
  virtual Result<UpdateState> check() = 0;
  virtual Result<UpdateState> download() = 0;
  // Ends a running check or download, waits for it, and returns the settled
  // state. Never fails.
  virtual UpdateState cancel() = 0;
  // Starts an installation: UPDATE_BUSY, then UPDATE_NOT_READY unless a
  // verified package is held, then `claim_closing()` (false: APP_CLOSING,
  // nothing changed). On success the package leaves the service and the
  // phase is `installing`.
  virtual Result<std::unique_ptr<VerifiedUpdate>> begin_install(
      const std::function<bool()>& claim_closing) = 0;
  // Publishes `restartRequired` with `error`.
  virtual void installation_failed(LauncherError error) = 0;

 protected:
  UpdateService() = default;
  UpdateService(const UpdateService&) = default;
  UpdateService& operator=(const UpdateService&) = default;
};

}  // namespace launcher
