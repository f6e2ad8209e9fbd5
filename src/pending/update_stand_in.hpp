// The self-update as the update commands see it, until the update manager
// is part of the application: the update work behind an interface, and the
// manager of a build without an update channel that answers in its place.
// The published state is the update manager's own record.
//
// The using-declarations at the end are the only names of this file the
// commands see; they go when the manager is wired in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.hpp"
#include "update/update_state.hpp"

namespace launcher {
namespace pending {

// A downloaded and verified package, between the start of an installation
// and its end.
class UpdateInstallation {
 public:
  virtual ~UpdateInstallation() = default;
  // Replaces the installed application with the package. Blocks.
  virtual Result<void> install() = 0;
};

// The update work: publish the state, check, download, cancel, and hand a
// verified package over to an installation.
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
  virtual Result<std::unique_ptr<UpdateInstallation>> begin_install(
      const std::function<bool()>& claim_closing) = 0;
  // Publishes `restartRequired` with `error`.
  virtual void installation_failed(LauncherError error) = 0;

 protected:
  UpdateService() = default;
  UpdateService(const UpdateService&) = default;
  UpdateService& operator=(const UpdateService&) = default;
};

// The update manager of a build without an update channel, answering as the
// real one does when none is built in: `configured` false, a check fails with
// UPDATE_NOT_CONFIGURED, a download with UPDATE_NOT_AVAILABLE, an
// installation with UPDATE_NOT_READY, and a cancel settles back to `idle`.
class NoChannelUpdates final : public UpdateService {
 public:
  explicit NoChannelUpdates(std::string current_version);

  UpdateState state() const override;
  Result<UpdateState> check() override;
  Result<UpdateState> download() override;
  UpdateState cancel() override;
  Result<std::unique_ptr<UpdateInstallation>> begin_install(
      const std::function<bool()>& claim_closing) override;
  void installation_failed(LauncherError error) override;

 private:
  // Publishes `error` with phase `failed` and returns it.
  tl::unexpected<LauncherError> fail(LauncherError error);
  template <class Change>
  void publish(Change&& change);

  mutable std::mutex published_mutex_;
  UpdateState published_;
  // The one permit of the update work: check, download and the start of an
  // installation try it, a cancel waits for it.
  std::mutex work_;
};

}  // namespace pending

using pending::NoChannelUpdates;
using pending::UpdateInstallation;
using pending::UpdateService;

}  // namespace launcher
