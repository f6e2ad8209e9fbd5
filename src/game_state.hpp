// What the game screen shows of one game beyond its catalog record: whether
// it is installed, whether it can be installed now, how ready it is to play,
// what keeps it from being installed, and its play history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulators/readiness.hpp"
#include "sessions/session.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// Built fresh for each call and never kept. Installed: no issue, a
// preparation, and nothing to install. Not installed: no preparation, and
// either the game can be installed or `issue` says why not.
struct GameState {
  bool installed = false;
  bool can_install = false;
  std::optional<PreparationStatus> preparation;
  std::optional<LauncherError> issue;
  // Newest first, at most 100.
  std::vector<Session> history;

  // {"installed", "canInstall", "preparation", "issue", "history"}, every
  // key present (null for an absent value).
  json::Value to_json() const;
};

// Run inside the operations gate for the whole call, the catalog server's
// answer included. The installation and its readiness, then the history, are
// read as blocking work, one after the other; only a game that is not
// installed costs a manifest request, whose failure becomes `issue` instead
// of ending the call. The id is passed on exactly as given.
Result<GameState> game_state(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string game_id);

}  // namespace launcher
