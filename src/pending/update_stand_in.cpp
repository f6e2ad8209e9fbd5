#include "src/pending/update_stand_in.hpp"

#include "support/error_json.hpp"

namespace launcher::pending {

json::Value update_release_to_json(const UpdateRelease& release) {
  json::Value out = json::Value::object();
  out["version"] = release.version;
  out["notes"] = json::from_optional(release.notes);
  return out;
}

json::Value update_state_to_json(const UpdateState& state) {
  json::Value out = json::Value::object();
  out["currentVersion"] = state.current_version;
  out["configured"] = state.configured;
  out["phase"] = enum_to_json(state.phase);
  out["release"] = state.release ? update_release_to_json(*state.release) : json::Value(nullptr);
  out["downloadedBytes"] = state.downloaded_bytes;
  out["totalBytes"] = json::from_optional(state.total_bytes);
  out["error"] = state.error ? error_to_json(*state.error) : json::Value(nullptr);
  return out;
}

LauncherError update_busy() {
  return LauncherError::make("UPDATE_BUSY", "Uma atualização já está em andamento.");
}

LauncherError update_not_configured() {
  return LauncherError::make("UPDATE_NOT_CONFIGURED",
                             "O canal de atualização ainda não foi configurado nesta versão.");
}

LauncherError update_not_available() {
  return LauncherError::make("UPDATE_NOT_AVAILABLE", "Verifique se há uma atualização antes de baixar.");
}

LauncherError update_not_ready() {
  return LauncherError::make("UPDATE_NOT_READY", "Baixe e verifique a atualização antes de instalar.");
}

NoChannelUpdates::NoChannelUpdates(std::string current_version) {
  published_.current_version = std::move(current_version);
}

template <class Change>
void NoChannelUpdates::publish(Change&& change) {
  std::lock_guard lock(published_mutex_);
  change(published_);
}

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
  if (!work) return launcher::fail(update_busy());
  // Nothing is ever downloaded, so nothing is ever ready.
  return launcher::fail(update_not_ready());
}

void NoChannelUpdates::installation_failed(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::restartRequired;
    state.error = std::move(error);
  });
}

}  // namespace launcher::pending
