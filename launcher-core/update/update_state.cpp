#include "update/update_state.hpp"

#include "support/error_json.hpp"

namespace launcher {

json::Value UpdateRelease::to_json() const {
  json::Value out = json::Value::object();
  out["version"] = version;
  out["notes"] = json::from_optional(notes);
  return out;
}

json::Value UpdateState::to_json() const {
  json::Value out = json::Value::object();
  out["currentVersion"] = current_version;
  out["configured"] = configured;
  out["phase"] = enum_to_json(phase);
  out["release"] = release ? release->to_json() : json::Value(nullptr);
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = json::from_optional(total_bytes);
  out["error"] = error ? error_to_json(*error) : json::Value(nullptr);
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

}  // namespace launcher
