#include "src/game_state.hpp"

#include <utility>

#include "catalog/api.hpp"
#include "downloads/download_http_manifest.hpp"
#include "install/installed_game.hpp"
#include "src/app_state.hpp"
#include "support/error_json.hpp"

namespace launcher {
namespace {

// The game's readiness when an installation is recorded; none otherwise. The
// readiness check re-hashes every installed file, so this is blocking work.
Result<std::optional<PreparationStatus>> installed_preparation(const CatalogStore& store,
                                                               const EmulatorManager& emulators,
                                                               const std::string& game_id) {
  const std::optional<Installation> recorded = TRY(store.installation(game_id));
  if (!recorded) return std::nullopt;
  return TRY(prepare_game(emulators, game_id, installation_verifier()));
}

// Why the game cannot be installed now, or nothing when the catalog server
// hands out its manifest. The manifest itself is not kept: installing fetches
// it again.
std::optional<LauncherError> install_issue(AccessManager& access, const std::string& game_id) {
  auto api = access.connection();
  if (!api) return std::move(api).error();
  auto manifest = fetch_install_manifest(*api, game_id);
  if (!manifest) return std::move(manifest).error();
  return std::nullopt;
}

}  // namespace

json::Value GameState::to_json() const {
  json::Value out = json::Value::object();
  out["installed"] = installed;
  out["canInstall"] = can_install;
  out["preparation"] = preparation ? preparation->to_json() : json::Value(nullptr);
  out["issue"] = issue ? error_to_json(*issue) : json::Value(nullptr);
  out["history"] = json::Value::array();
  for (const Session& session : history) out["history"].push_back(session_to_json(session));
  return out;
}

Result<GameState> game_state(AppState& app, const OperationGuard&, std::string game_id) {
  GameState state;
  state.preparation =
      TRY(AppState::local([store = app.catalog_store, emulators = app.emulator_manager, game_id] {
        return installed_preparation(store, emulators, game_id);
      }));
  state.installed = state.preparation.has_value();
  if (!state.installed) state.issue = install_issue(app.access_manager, game_id);
  state.history = TRY(AppState::local(
      [sessions = app.session_manager, game_id = std::move(game_id)] { return sessions.history(game_id); }));
  state.can_install = !state.installed && !state.issue;
  return state;
}

}  // namespace launcher
