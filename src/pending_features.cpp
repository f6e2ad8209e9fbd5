/*
 * Supplies the commands with answers for features this build lacks. Generic commands and update
 * installation fail with FEATURE_NOT_AVAILABLE, the session list is empty, and shutdown exits only
 * once closing reads kAppClosed. It also holds a channel-less update manager whose check, download
 * and installation start try the work mutex and fail with UPDATE_BUSY while it is held. Otherwise
 * check and download publish a failed state, and cancel waits for that mutex and resets to idle
 * except while installing or restart_required.
 */
#include "src/pending_features.hpp"

#include "host/app_handle.hpp"
#include "src/app_state.hpp"

namespace launcher {

LauncherError feature_not_available() {
  return LauncherError::make("FEATURE_NOT_AVAILABLE",
                             "Este recurso ainda não está disponível nesta versão do Launcher.");
}

Result<json::Value> pending_command(CommandCall&) {
  return launcher::fail(feature_not_available());
}

std::vector<Session> running_sessions(AppState&) {
  return {};
}

void request_shutdown(AppState& app, AppHandle& handle) {
  // Once a drain has finished (an update installation that failed), closing
  // ends the process at once; before that nothing drains yet.
  if (app.closing.load(std::memory_order_acquire) == kAppClosed) handle.exit(0);
}

// Takes ownership of the update and lets it be destroyed on return, touching neither app nor
// handle.
Result<void> install_verified_update(AppState&, AppHandle&, std::unique_ptr<VerifiedUpdate>) {
  return launcher::fail(feature_not_available());
}

std::string application_version() {
  return LAUNCHER_VERSION;
}

NoChannelUpdates::NoChannelUpdates(std::string current_version) {
  published_.current_version = std::move(current_version);
}

template <class Change>
void NoChannelUpdates::publish(Change&& change) {
  std::lock_guard lock(published_mutex_);
  change(published_);
}

// Copies the error into the published state first, then moves the original into the failure; the
// move has to come last.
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
  if (!work) return launcher::fail(update_busy());
  // Clears the release, error and byte counts first, so the failed state that follows carries
  // nothing from an earlier run.
  publish([](UpdateState& state) {
    state.release.reset();
    state.phase = UpdatePhase::checking;
    state.error.reset();
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
  });
  return fail(update_not_configured());
}

Result<UpdateState> NoChannelUpdates::download() {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work) return launcher::fail(update_busy());
  // Without a channel no check ever offered anything.
  return fail(update_not_available());
}

UpdateState NoChannelUpdates::cancel() {
  std::lock_guard work(work_);
  std::lock_guard lock(published_mutex_);
  if (published_.phase != UpdatePhase::installing && published_.phase != UpdatePhase::restart_required) {
    published_.error.reset();
    published_.phase = UpdatePhase::idle;
    published_.downloaded_bytes = 0;
    published_.total_bytes.reset();
  }
  return published_;
}

// The claim_closing callback is never called, so the closing flag is never touched.
Result<std::unique_ptr<VerifiedUpdate>> NoChannelUpdates::begin_install(const std::function<bool()>&) {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work) return launcher::fail(update_busy());
  // Nothing is ever downloaded, so nothing is ever ready.
  return launcher::fail(update_not_ready());
}

void NoChannelUpdates::installation_failed(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::restart_required;
    state.error = std::move(error);
  });
}

}  // namespace launcher
