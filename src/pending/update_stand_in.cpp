/*
 * Answers the update commands for a build with no update channel. Check, download and the start of
 * an installation each try the work mutex without waiting and answer UPDATE_BUSY while it is held.
 * Check and download then publish a failed state and return the matching error. The start of an
 * installation returns UPDATE_NOT_READY and publishes nothing. The published state has its own
 * mutex, so state() never waits on work. cancel() waits for the work mutex and resets to idle
 * unless the phase is installing or restartRequired.
 */
#include "src/pending/update_stand_in.hpp"

#include "update/update_errors.hpp"

namespace launcher::pending {

NoChannelUpdates::NoChannelUpdates(std::string current_version) {
  published_.current_version = std::move(current_version);
}

template <class Change>
void NoChannelUpdates::publish(Change&& change) {
  std::lock_guard lock(published_mutex_);
  change(published_);
}

// Copies the error into the published state before moving it into the returned failure, so both
// hold it.
tl::unexpected<LauncherError> NoChannelUpdates::fail(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::failed;
    state.error = error;
  });
  return launcher::fail(std::move(error));
}

UpdateState NoChannelUpdates::state() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}

Result<UpdateState> NoChannelUpdates::check() {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work) return launcher::fail(update_errors::busy());
  publish([](UpdateState& state) {
    state.release.reset();
    state.phase = UpdatePhase::checking;
    state.error.reset();
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
  });
  return fail(update_errors::not_configured());
}

Result<UpdateState> NoChannelUpdates::download() {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work) return launcher::fail(update_errors::busy());
  // Without a channel no check ever offered anything.
  return fail(update_errors::not_available());
}

UpdateState NoChannelUpdates::cancel() {
  // Takes work_ before published_mutex_, the same order check uses through publish, so neither
  // waits on the other crosswise.
  std::lock_guard work(work_);
  std::lock_guard lock(published_mutex_);
  if (published_.phase != UpdatePhase::installing && published_.phase != UpdatePhase::restartRequired) {
    published_.error.reset();
    published_.phase = UpdatePhase::idle;
    published_.downloaded_bytes = 0;
    published_.total_bytes.reset();
  }
  return published_;
}

Result<std::unique_ptr<UpdateInstallation>> NoChannelUpdates::begin_install(const std::function<bool()>&) {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work) return launcher::fail(update_errors::busy());
  // Nothing is ever downloaded, so nothing is ever ready.
  return launcher::fail(update_errors::not_ready());
}

void NoChannelUpdates::installation_failed(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::restartRequired;
    state.error = std::move(error);
  });
}

}  // namespace launcher::pending
